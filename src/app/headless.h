#pragma once
// What the program does without its window: the scheduled snapshot and the
// hint printed when no display is found. Nothing here loads the window
// toolkit, so the small `vintrel` program runs these itself and starts the
// window program (`vintrel-gui`, beside it) for everything else.
#include <filesystem>
#include <string>
#include <vector>

namespace app {

// The window program's name (platform::programFileName gives its file name
// on this system). Installed it lies in PREFIX/libexec/vintrel
// (kWindowProgramFolder from the folder of `vintrel`); in the build folder
// beside `vintrel`.
inline constexpr const char* kWindowProgramName = "vintrel-gui";
inline constexpr const char* kWindowProgramFolder = "../libexec/vintrel";

// Takes one scheduled snapshot (--scheduled-snapshot), appends its line to the
// run log and returns the run's exit code.
int scheduledRun(const std::vector<std::string>& args);

// The session can show a window (a display is named; on Windows, the
// interactive window station).
bool hasDisplay();

// How to take a snapshot without a window, naming `program`: on Windows in
// Command Prompt's syntax, elsewhere the shell's.
std::string noDisplayText(const std::filesystem::path& program, bool windowsForm);
// Prints noDisplayText of this system to stderr; returns 2.
int noDisplayHint(const std::filesystem::path& program);

// The window program that `vintrel` at `program` starts: the installed one
// in kWindowProgramFolder when it is there, else the one beside it (also when
// neither is there: the path named in the message).
std::filesystem::path windowProgramFor(const std::filesystem::path& program);

// `vintrel` for the window program at `program`: PREFIX/bin/vintrel for an
// installed one (in PREFIX/libexec/vintrel) when it is there, else the one
// beside it; `program` itself when it is not the window program.
std::filesystem::path commandProgram(const std::filesystem::path& program);

}  // namespace app
