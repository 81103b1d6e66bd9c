#include "support/msi_fixture.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

extern char** environ;

namespace testsupport {

int runProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool buildMsi(const std::filesystem::path& target, const MsiSpec& spec) {
    const auto folder = target.parent_path();
    const auto payload = folder / (target.filename().string() + ".readme.txt");
    const auto source = folder / (target.filename().string() + ".wxs");
    {
        std::ofstream(payload) << "Vintrel " << spec.version << "\n";
        std::ofstream wxs(source);
        wxs << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n"
               "  <Product Id=\"*\" Name=\"Vintrel\" Language=\"1033\" Version=\""
            << spec.version << "\" Manufacturer=\"" << spec.manufacturer << "\" UpgradeCode=\"" << spec.upgradeCode
            << "\">\n"
               "    <Package InstallerVersion=\"200\" Compressed=\"yes\"/>\n"
               "    <Media Id=\"1\" Cabinet=\"app.cab\" EmbedCab=\"yes\"/>\n"
               "    <Directory Id=\"TARGETDIR\" Name=\"SourceDir\">\n"
               "      <Directory Id=\"ProgramFilesFolder\">\n"
               "        <Directory Id=\"INSTALLDIR\" Name=\"Vintrel\">\n"
               "          <Component Id=\"Main\" Guid=\"11111111-2222-3333-4444-555555555555\">\n"
               "            <File Id=\"readme\" Name=\"readme.txt\" Source=\""
            << payload.filename().string()
            << "\"/>\n"
               "          </Component>\n"
               "        </Directory>\n"
               "      </Directory>\n"
               "    </Directory>\n"
               "    <Feature Id=\"Main\" Level=\"1\"><ComponentRef Id=\"Main\"/></Feature>\n"
               "  </Product>\n"
               "</Wix>\n";
    }
    const int rc = runProgram({"wixl", "-o", target.string(), source.string()});
    std::error_code ec;
    std::filesystem::remove(source, ec);
    std::filesystem::remove(payload, ec);
    return rc == 0 && std::filesystem::is_regular_file(target, ec);
}

}  // namespace testsupport
