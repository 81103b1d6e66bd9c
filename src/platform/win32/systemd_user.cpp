// The user's systemd has no Windows form: Windows has no user manager to
// hand units to, so no systemctl is ever started here (every call reports
// that the program could not be started) and there is no unit folder. The
// quoting rule is the same text rule as on Linux.
#include "platform/systemd_user.h"

namespace platform {

int runSystemctlUser(const std::vector<std::string>&, std::string& output) {
    output.clear();
    return -1;
}

std::filesystem::path userUnitFolderPath() { return {}; }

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
