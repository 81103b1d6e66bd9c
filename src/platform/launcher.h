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

// Runs `program` in place of this process with the arguments `argv` (a
// null-terminated list whose first element is the name the program sees).
// On Linux the process image is replaced; on Windows the program is started
// and this process ends with its exit code. Returns only on failure, with an
// errno value.
int runInstead(const std::filesystem::path& program, char* const argv[]);

// This program's arguments (argv[0] included) as UTF-8 text: `argv` itself on
// Linux; on Windows, where `argv` is in the ANSI code page and loses every
// character outside it, the wide command line read the C runtime's way.
std::vector<std::string> programArguments(int argc, char** argv);

// The file name of the program called `name` on this system: `name` on
// Linux, `name` with ".exe" on Windows.
std::string programFileName(const std::string& name);

// The name by which a program started with passFd (below) opens the file
// that is open here as `fd` ("/dev/fd/N" on Linux).
std::string passedFileName(int fd);

// Starts `program` (an absolute path; no shell, no search) with the argument
// vector `argv` (argv[0] included) and the inherited environment, in the
// folder `workingFolder`, with the descriptor `passFd` open in it under the
// name passedFileName(passFd). The program is neither waited for nor reaped:
// `pid` is the caller's to wait on. 0 or an errno value.
int startProgramPassingFile(const std::filesystem::path& program, const std::vector<std::string>& argv,
                            const std::filesystem::path& workingFolder, int passFd, int& pid);

}  // namespace platform
