// The user's systemd has no Windows form: Windows has no user manager to
// hand units to, so no systemctl is ever started here (every call reports
// that the program could not be started) and there is no unit folder.
#include "platform/systemd_user.h"

namespace platform {

int runSystemctlUser(const std::vector<std::string>&, std::string& output) {
    output.clear();
    return -1;
}

std::filesystem::path userUnitFolderPath() { return {}; }

}  // namespace platform
