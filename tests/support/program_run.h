#pragma once
// Running a Linux program from a test and reading what it printed: systemd's
// own checks of the units the program writes, the command line of a unit run
// as systemd runs it. Windows has none of these programs: there
// kLinuxPrograms is false and every call fails.
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

#ifdef _WIN32
inline constexpr bool kLinuxPrograms = false;
#else
inline constexpr bool kLinuxPrograms = true;
#endif

// Runs `argv` (argv[0] a path, no search) with "NAME=value" entries of
// `extraEnv` put before this process's environment, and waits for it. Its
// exit code (-1 when it could not start or did not exit), with what it
// wrote to stdout and stderr in `output`.
int runProgramCapturing(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                        std::string& output);

// Whether `program` exists and this process may run it.
bool isRunnable(const std::filesystem::path& program);

}  // namespace testsupport
