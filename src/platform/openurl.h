#pragma once
// Opening a web address in the user's default browser: `xdg-open` started with
// an argument vector through posix_spawnp, never through a shell, so nothing in
// the address is ever interpreted. The child inherits no descriptor of ours
// (every descriptor of the program is close-on-exec) and is reaped in the
// background.
#include <filesystem>
#include <functional>
#include <string>

namespace platform {

// An absolute "http://" or "https://" address (scheme in any case) with a
// host, and no control characters or blanks anywhere. Paths, "file:" and
// other schemes, option-like texts and "https:///x" are not.
bool isWebAddress(const std::string& url);

// True when the opener was started with the address. Only addresses that pass
// isWebAddress are ever handed on. With `patienceMs` above 0 the opener's
// answer is waited for that long: one that ends with a failure (no browser
// to hand the address to) within it did not open the address. Wait only off
// the GUI thread.
bool openUrl(const std::string& url, int patienceMs = 0);

// Replaces the opener (xdg-open) for the tests: `opener` receives every
// address openUrl would start the browser with, and its answer is openUrl's.
// An empty function puts xdg-open back.
void setUrlOpener(std::function<bool(const std::string&)> opener);

// Opens `folder` in the user's file manager through xdg-open (an argument
// vector, no shell). False when xdg-open cannot be started or ends with a
// failure (no file manager for folders) within `patienceMs`; an opener still
// running then is taken as started and reaped in the background.
bool openFolder(const std::filesystem::path& folder, int patienceMs = 1500);

// Replaces the file manager's opener for the tests (xdg-open; the shell's
// "open" verb on Windows, which no PATH can take away): `opener` receives
// every folder openFolder would show, on openFolder's thread, and its answer
// is openFolder's. An empty function puts the system's opener back.
void setFolderOpener(std::function<bool(const std::filesystem::path&)> opener);

// Opens the file `file` with the program the user has for its kind: xdg-open
// on Linux (its absolute path, so that it never reads as an option), the
// shell's "open" verb on Windows. False when no file is there or the opener
// cannot be started; the opener is not waited for.
bool openFile(const std::filesystem::path& file);

}  // namespace platform
