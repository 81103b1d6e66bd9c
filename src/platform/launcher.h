#pragma once
// Starting a program with an argument vector, never a shell line.
//
// The program is started with posix_spawnp in the given working folder, with
// the caller's changes to the environment, and reaped by a detached thread so
// that it never stays a zombie; the caller keeps nothing of it. Windows
// programs are started by the caller with the Wine or Proton that runs their
// prefix (platform/wine_prefixes.h); this layer has no command of its own for
// them, so that nothing ever runs in a prefix the program was not asked to use.
#include <cstdint>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

struct StartOptions {
    // Variables set in the child's environment (replacing the inherited value).
    std::vector<std::pair<std::string, std::string>> environment;
    // A child that ends with a failure within this time counts as not started
    // (a wrapper script that gives up at once); 0: not watched.
    int watchMilliseconds = 0;
};

// Starts `argv` (argv[0] looked up in PATH when it has no "/") in `workingFolder`.
// On success `pid` is the new process. Failures carry Windows numbers (2 when
// the program cannot be found, 31 when it ended with a failure while watched).
std::error_code startProgram(const std::vector<std::string>& argv, const std::filesystem::path& workingFolder,
                             int& pid, const StartOptions& options = {});

}  // namespace platform
