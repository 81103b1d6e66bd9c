#pragma once
// Starting a program the way the system's "open" verb would, for a Windows
// executable on this platform.
//
// The command that opens ".exe" files is an argument vector, never a shell
// line. It is read from the registry stand-in (registry.h) where Windows keeps
// the "open" command of executables, as the REG_MULTI_SZ value "Command" of
// HKEY_CURRENT_USER\Software\Classes\exefile\shell\open\command, whose items
// are the arguments; "%1" stands for the executable (appended at the end when
// no item holds it). Without that value the command is {"wine", "%1"}. The
// program is started with posix_spawnp in the given working folder, without a
// shell, and reaped by a detached thread so that it never stays a zombie; the
// caller keeps nothing of it.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// The argument vector that opens `executable`.
std::vector<std::string> openCommandFor(const std::filesystem::path& executable);

// Starts `argv` (argv[0] looked up in PATH when it has no "/") in `workingFolder`.
// On success `pid` is the new process. Failures carry Windows numbers (2 when
// the program cannot be found).
std::error_code startProgram(const std::vector<std::string>& argv, const std::filesystem::path& workingFolder,
                             pid_t& pid);

}  // namespace platform
