#pragma once
// The program's command line: options are matched exactly, anywhere; an
// option's value is the next argument, whatever it is.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app {

using CommandLine = std::vector<std::string>;

// The program's arguments as main() read them (platform::programArguments),
// kept byte for byte: the toolkit's own conversion drops an argument that is
// not valid in the locale's encoding (a folder name in Latin-1), and the next
// option would then be taken as its value.
void keepProgramArguments(const CommandLine& args);
// The kept arguments; `converted` (the toolkit's) when main() kept none.
CommandLine programArguments(const CommandLine& converted);

// The argument after the first occurrence of `option` that has one; "".
std::string argValue(const CommandLine& args, const std::string& option);
bool hasArg(const CommandLine& args, const std::string& option);
// "--self-test", "--gui-test" or "--layout-test" stands anywhere.
bool hasTestModeSwitch(const CommandLine& args);

// The two arguments after the last "--gui-test" that has two; both empty when none.
std::pair<std::string, std::string> guiTestArgs(const CommandLine& args);

// The settings file of this run: the "--config-file" value when not empty,
// else the test mode's report path followed by ".settings.ini"; empty for the
// default store.
std::string settingsFileFor(const CommandLine& args);

// The "--test-installations" list when the option stands anywhere: its value
// split at ";", empty pieces and "none" left out, nothing trimmed.
std::optional<std::vector<std::filesystem::path>> testInstallations(const CommandLine& args);

// What the command line asks before the program starts, answered without a
// window or a display: the usage (--help, -h), the version (--version), or a
// fault (an unknown option, an option without its value, a --game-dir that is
// not a folder). `exitCode` is -1 when the program is to run; otherwise the
// program prints `out` to stdout and `err` to stderr and ends with it (0 for
// the usage and the version, 2 for a fault).
struct CommandLineAnswer {
    int exitCode = -1;
    std::string out;
    std::string err;
};
// `args` as main() received them, the program name first.
CommandLineAnswer answerCommandLine(const CommandLine& args);
// The usage that --help prints: every option, the headless run, the exit codes.
std::string usageText();

// Start-up steps that need no window: the settings store of this run and the
// installation override.
void prepareRun(const CommandLine& args);

}  // namespace app
