#pragma once
// "--self-test": a short report of what the running main window shows right
// after start (title, game folder, views, scaling, status bar, side menu, the
// stored game folder). It changes nothing but the selected view, takes no
// pictures and needs no synthetic game folder; a smoke test of the start-up
// on any machine.
#include <filesystem>

class wxFrame;

namespace selftest {

// Runs on the GUI thread inside the call posted after the first turn of the
// event loop; ends by closing the main window.
void runSelfTest(wxFrame* frame, const std::filesystem::path& reportPath);

}  // namespace selftest
