#pragma once
// What the program does without its window: the scheduled snapshot and the
// hint printed when no display is found. Nothing here loads the window
// toolkit, so the small `vintrel` program runs these itself and starts the
// window program (`vintrel-gui`, beside it) for everything else.
#include <filesystem>
#include <string>
#include <vector>

namespace app {

// The window program's file name; it lies in the folder of `vintrel`.
inline constexpr const char* kWindowProgramName = "vintrel-gui";

// Takes one scheduled snapshot (--scheduled-snapshot), appends its line to the
// run log and returns the run's exit code.
int scheduledRun(const std::vector<std::string>& args);

// A display (X11 or Wayland) is named in the environment.
bool hasDisplay();

// Prints to stderr how to take a snapshot without a window, naming `program`;
// returns 2.
int noDisplayHint(const std::filesystem::path& program);

// `vintrel` beside the window program when `program` is the window program;
// else `program` itself.
std::filesystem::path commandProgram(const std::filesystem::path& program);

}  // namespace app
