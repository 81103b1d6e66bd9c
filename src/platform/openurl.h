#pragma once
// Opening a web address in the user's default browser: `xdg-open` started with
// an argument vector through posix_spawnp, never through a shell, so nothing in
// the address is ever interpreted. The child inherits no descriptor of ours
// (every descriptor of the program is close-on-exec) and is reaped in the
// background.
#include <string>

namespace platform {

// True when xdg-open was started with the address. Only "http://" and
// "https://" addresses without control characters or blanks are opened.
bool openUrl(const std::string& url);

}  // namespace platform
