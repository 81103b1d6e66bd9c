#include "platform/openurl.h"

#include "platform/launcher.h"

namespace platform {

bool openUrl(const std::string& url) {
    const bool http = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
    if (!http) return false;
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    pid_t pid = 0;
    return !startProgram({"xdg-open", url}, {}, pid);
}

}  // namespace platform
