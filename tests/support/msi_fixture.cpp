/*
 * Writes a WiX source and its payload next to the wanted package, has wixl compile them, and
 * deletes both again. runProgram does the launching for buildMsi and for tests directly: it
 * resolves the program name through findProgram, starts it with the argument vector and turns the
 * outcome into one number.
 */
#include "support/msi_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/testing_process.h"

namespace testsupport {

namespace {

// `name` as the system finds it: a name with a folder as it is, a bare name
// in the folders of PATH.
std::filesystem::path findProgram(const std::string& name) {
    const std::filesystem::path given(name);
    // A name such as "./tool" is returned unchecked; if nothing is there, the start fails later
    // and runProgram still gives -1.
    if (given.has_parent_path()) return given;
#ifdef _WIN32
    constexpr char kSeparator = ';';
    // The name as given is tried before the one with ".exe", folder by folder, so an earlier
    // folder wins over a better suffix in a later one.
    const std::vector<std::string> suffixes = {"", ".exe"};
#else
    constexpr char kSeparator = ':';
    const std::vector<std::string> suffixes = {""};
#endif
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, kSeparator)) {
        // An empty entry, as in "/bin::/usr/bin", means the working directory to a POSIX shell;
        // here it is skipped.
        if (folder.empty()) continue;
        for (const auto& suffix : suffixes) {
            const auto candidate = std::filesystem::path(folder) / (name + suffix);
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        }
    }
    return {};
}

}  // namespace

// argv[0] is passed on as the caller wrote it; just the file to start is replaced by the path
// found.
int runProgram(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    const auto program = findProgram(argv[0]);
    if (program.empty()) return -1;
    platform::ChildProcess child;
    if (child.start(program, argv) != 0) return -1;
    platform::ChildOutcome outcome;
    if (!child.waitFor(-1, outcome) || !outcome.exited) return -1;
    return outcome.exitCode;
}

bool buildMsi(const std::filesystem::path& target, const MsiSpec& spec) {
    const auto folder = target.parent_path();
    // Both helper names contain the full target name: a.msi gives a.msi.readme.txt and a.msi.wxs,
    // so packages built in one folder don't overwrite each other's inputs.
    const auto payload = folder / (target.filename().string() + ".readme.txt");
    const auto source = folder / (target.filename().string() + ".wxs");
    {
        std::ofstream(payload) << "Vintrel " << spec.version << "\n";
        // The block ends the life of this stream, which flushes and closes the source before wixl
        // reads it.
        std::ofstream wxs(source);
        // The spec's values go into the attributes unescaped, so they must not hold quotes, "<" or
        // a bare "&". The Product Id "*" asks for a new product code in each build, while the
        // UpgradeCode stays as the spec gives it.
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
    // Failing to delete the helper files is ignored; the result depends on the exit code and on
    // the package being there.
    std::error_code ec;
    std::filesystem::remove(source, ec);
    std::filesystem::remove(payload, ec);
    return rc == 0 && std::filesystem::is_regular_file(target, ec);
}

}  // namespace testsupport
