#pragma once
// The report of the built-in test modes ("--gui-test", "--layout-test",
// "--self-test"): one UTF-8 text file per run, opened by the test at its
// start; lines logged earlier (by the dialog hook) wait in memory and follow
// the header line. Every check writes a line beginning "  PASS  " or
// "  FAIL  " and counts it. Also the guard that keeps a test away from a game
// folder that is not a synthetic test folder.
//
// Everything here belongs to the GUI thread; nothing is locked.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include <wx/string.h>

#include "ui/text.h"

class wxWindow;
class wxFrame;

namespace selftest {

// The name of the marker a synthetic game folder holds.
inline constexpr const char* kSyntheticMarker = "SYNTHETIC_TEST_FOLDER.txt";

struct TestReport {
    std::ofstream stream;
    bool opened = false;  // writeReportHeader ran and closeReport has not
    std::vector<wxString> pending;
    std::int32_t passed = 0;
    std::int32_t failed = 0;
    std::filesystem::path picturesFolder;  // empty: no picture is saved
    std::int32_t pictureCount = 0;
};

// The one report of the process.
TestReport& report();

// Writes the line (UTF-8, "\n", flushed) or keeps it for the header.
void logLine(const wxString& text);
// Opens the report (truncating) and writes "Vintrel " + title and the kept lines.
void writeReportHeader(const std::filesystem::path& path, const char* title);
// Writes a line without flushing it (the self-test's own lines).
void writeUnflushed(const wxString& text);
// Counts and writes "  PASS  " + text or "  FAIL  " + text; returns passed.
bool recordResult(bool passed, const wxString& text);
// The summary of the GUI and layout tests; closes the report and the window.
void writeSummary(wxFrame* frame);
void closeReport();
// Ends a run early: writes the line, closes the report and the main window.
void stopRun(wxFrame* frame, const wxString& line);
// "dialogs: %d shown or answered, %d without an owner window", from the dialog hook's counts.
wxString dialogCountsLine();

// True when the folder holds an entry named exactly "SYNTHETIC_TEST_FOLDER.txt"
// (a file or anything else; letter case counts); an error while looking
// counts as no entry.
bool isSyntheticTestFolder(const std::filesystem::path& gameFolder);
// Returns true when it refused: writes the refusal, closes the report and the
// main window; the caller then returns at once.
bool refuseUnlessSyntheticFolder(wxFrame* frame, const std::filesystem::path& gameFolder);

// The translation of an ASCII message id, as the views translate their labels.
using ui::tr;
// Paths and texts at the edge between the file system and the toolkit.
wxString pathText(const std::filesystem::path& path);
std::filesystem::path textPath(const wxString& text);

}  // namespace selftest
