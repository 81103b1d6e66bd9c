// The user's systemd, the part that is the same on every system: how one
// argument of a unit's command line is quoted.
#include "platform/systemd_user.h"

namespace platform {

std::string systemdQuote(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace platform
