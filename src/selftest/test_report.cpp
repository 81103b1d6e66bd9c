/*
 * Keeps the one report that the tests share and the guard that limits them to marked folders.
 * Lines go through writeLine, which queues them until writeReportHeader has opened the file and
 * writes them straight to the stream from then on. recordResult counts and logs each check, and
 * writeSummary turns the counts into a verdict. The functions that end a run close the report
 * first and the frame after it.
 */
#include "selftest/test_report.h"

#include <wx/frame.h>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "selftest/dialog_script.h"
#include "ui/text.h"
#include "platform/pathtext.h"

namespace selftest {

TestReport& report() {
    // Built at the first call, so a line can be logged before any test has started.
    static TestReport instance;
    return instance;
}

namespace {

void writeLine(const wxString& text, bool flush) {
    TestReport& r = report();
    if (!r.opened) {
        r.pending.push_back(text);
        return;
    }
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // The length is in UTF-8 bytes, not characters, and the named buffer keeps them alive until
    // they are written.
    r.stream.write(utf8.data(), static_cast<std::streamsize>(utf8.length()));
    r.stream.put('\n');
    if (flush) r.stream.flush();
}

}  // namespace

void logLine(const wxString& text) { writeLine(text, true); }

void writeUnflushed(const wxString& text) { writeLine(text, false); }

void writeReportHeader(const std::filesystem::path& path, const char* title) {
    TestReport& r = report();
    if (r.stream.is_open()) r.stream.close();
    r.stream.clear();
    r.stream.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
    // This has to be set before the kept lines are replayed, or writeLine would queue them again.
    r.opened = true;
    r.stream << "Vintrel " << title << "\n";
    std::vector<wxString> lines;
    // The swap empties the queue in the same step, so a second header does not repeat these lines.
    lines.swap(r.pending);
    for (const wxString& line : lines) writeLine(line, false);
    r.stream.flush();
}

bool recordResult(bool passed, const wxString& text) {
    TestReport& r = report();
    if (passed)
        ++r.passed;
    else
        ++r.failed;
    logLine((passed ? wxString("  PASS  ") : wxString("  FAIL  ")) + text);
    return passed;
}

void closeReport() {
    TestReport& r = report();
    if (r.opened) {
        r.stream.close();  // a failure leaves the stream failed; nothing more is written
    }
    r.opened = false;
}

wxString dialogCountsLine() {
    const DialogScript& script = dialogScript();
    return wxString::Format("dialogs: %d shown or answered, %d without an owner window", script.shown,
                            script.withoutOwner);
}

void stopRun(wxFrame* frame, const wxString& line) {
    logLine(line);
    closeReport();
    if (frame) frame->Close(true);
}

void writeSummary(wxFrame* frame) {
    TestReport& r = report();
    logLine(dialogCountsLine());
    logLine(wxString::Format("RESULT: %d passed, %d failed", r.passed, r.failed));
    // Only failures decide the verdict: a run with 0 passed and 0 failed also ends in "OK".
    logLine(r.failed > 0 ? "FAILED" : "OK");
    closeReport();
    if (frame) frame->Close(true);
}

bool isSyntheticTestFolder(const std::filesystem::path& gameFolder) {
    if (gameFolder.empty()) return false;
    // The exact name only: a marker that differs in letter case does not
    // count, also where the file system finds a name in any letter case.
    const std::filesystem::path marker = gameFolder / kSyntheticMarker;
    std::error_code ec;
    // symlink_status does not follow links, so a marker that is a link counts even when its target
    // is gone. The second test compares the name as stored on disk, because the first can succeed
    // with different letter case on some file systems.
    return std::filesystem::exists(std::filesystem::symlink_status(marker, ec)) &&
           platform::entryNamedAsOnDisk(marker).filename() == kSyntheticMarker;
}

bool refuseUnlessSyntheticFolder(wxFrame* frame, const std::filesystem::path& gameFolder) {
    // The result is inverted against the check: false means the folder is marked and the test may
    // go on.
    if (isSyntheticTestFolder(gameFolder)) return false;
    stopRun(frame,
            "REFUSED: the game folder is not marked as a synthetic test folder (SYNTHETIC_TEST_FOLDER.txt). "
            "Nothing was done.");
    return true;
}

wxString pathText(const std::filesystem::path& path) { return wxString::FromUTF8(platform::utf8OfPath(path)); }

std::filesystem::path textPath(const wxString& text) { return platform::pathFromUtf8(text.utf8_string()); }

}  // namespace selftest
