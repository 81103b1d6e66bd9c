#pragma once
// Windows Installer packages for tests, built with wixl (msitools) from a
// small WiX source: one component holding one text file.
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct MsiSpec {
    std::string version = "1.5.0";
    std::string upgradeCode = "6B1E2F3A-4C5D-4E6F-8A9B-0C1D2E3F4A5B";  // without braces
    std::string manufacturer = "Vintrel Test Publishing Company Ltd";
};

// Builds the package as `target`; false when wixl is missing or fails.
bool buildMsi(const std::filesystem::path& target, const MsiSpec& spec);

// Runs a program with an argument vector (looked up in PATH) and waits;
// its exit code, or -1 when it could not be started or did not exit.
int runProgram(const std::vector<std::string>& argv);

}  // namespace testsupport
