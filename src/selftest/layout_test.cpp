/*
 * Drives the layout test from one LayoutRun, which carries the frame, its book of pages, the
 * folders and the two window sizes from step to step. The run fills that object first and turns
 * back before any step if there is no book or the game folder is refused. Start steps then run
 * once, the pages are walked at the default and at the minimum size, and the dialog steps come
 * last. ExampleRestoreNotice lends one of those steps a file that is taken away again when the
 * object ends.
 */
#include "selftest/layout_test.h"


#include <system_error>

#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/scrolwin.h>
#include <wx/simplebook.h>

#include "selftest/dialog_script.h"
#include "selftest/layout_checks.h"
#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"
#include "platform/fs.h"
#include "platform/durable.h"
#include "platform/pathtext.h"

namespace selftest {

namespace fs = std::filesystem;

namespace {

// Counted from 0 in the book's order, like the page numbers in layoutViewSteps(): a page inserted
// earlier in the book shifts them all.
constexpr std::size_t kCheckPage = 5;
constexpr std::size_t kSettingsPage = 9;
constexpr const char* kNoticeName = "_restore_not_finished.txt";

void giveSize(wxFrame* frame, const wxSize& size) {
    frame->SetSize(size);
    pumpEvents(200);
}

// "all of Settings fits without scrolling at the default window size".
void settingsFitLine(wxWindow* page) {
    std::vector<wxScrolledWindow*> scrolled;
    findChildOfType(page, scrolled);
    // With no scroll area, content is -1 and the line fails; 0 would pass as "0 fits into 0".
    // Content 900 in a room of 850 fails too.
    const int content = scrolled.empty() ? -1 : scrolled.front()->GetVirtualSize().y;
    const int room = scrolled.empty() ? 0 : scrolled.front()->GetClientSize().y;
    recordResult(content >= 0 && room >= content,
                 wxString::Format("all of Settings fits without scrolling at the default window size (content %d, "
                                  "room %d)",
                                  content, room));
}

// Pages go in ascending order, and the steps rely on it: the one for page 2 leaves example packs
// in the game folder that the one for page 3 removes.
void viewsAtSize(LayoutRun& run, const wxSize& size, bool isDefault) {
    wxFrame* frame = run.frame;
    giveSize(frame, size);
    // Labels and picture names use the size the frame really took, which can differ from the one
    // asked for.
    const wxSize now = frame->GetSize();
    logLine(wxString::Format("== window %dx%d", now.x, now.y));
    for (std::size_t i = 0; i < run.book->GetPageCount(); ++i) {
        run.book->SetSelection(i);
        ticks(i == kCheckPage ? 75 : 12);
        settle();
        waitForPageRead(run.book->GetPage(i));
        for (const LayoutViewStep& step : layoutViewSteps())
            if (step.page == i) {
                // Runs before the checks below, so they and the picture see the page as its step
                // left it.
                step.run(run, i);
                dropLeftoverAnswers();
            }
        const wxString title = run.book->GetPageText(i);
        const wxString label = wxString::Format("view '%s' at %dx%d", title, now.x, now.y);
        ticks(30);
        settle();
        checkTextFit(frame, label);
        if (isDefault && i == kSettingsPage) settingsFitLine(run.book->GetPage(i));
        saveScreenshot(frame, wxString::Format("view%zu_%s_%dx%d", i, title, now.x, now.y));
        if (isDefault) checkKeyboardWalk(frame, label, wxString::Format("keys_view%zu_%s", i, title));
    }
}

std::string exampleNoticeBytes(const fs::path& gameFolder) {
    return "snapshot=example\nsafety=before_restore_example\nstate=failed\nfailures=3\ngame=" + platform::utf8OfPath(gameFolder) +
           "\n";
}

}  // namespace

wxWindow* LayoutRun::page(std::size_t i) const {
    return book && i < book->GetPageCount() ? book->GetPage(i) : nullptr;
}

// Returns null without pumping when there is no such page, so callers must allow for a null view.
wxWindow* LayoutRun::selectPage(std::size_t i, int ms) {
    if (!book || i >= book->GetPageCount()) return nullptr;
    book->SetSelection(i);
    pumpEvents(ms);
    waitForPageRead(book->GetPage(i));
    return book->GetPage(i);
}

void cancelDialog(wxDialog* dialog) { clickButton(dialog, wxID_CANCEL); }

ExampleRestoreNotice::ExampleRestoreNotice(const fs::path& snapshotFolder, const fs::path& gameFolder)
    : file_(snapshotFolder / kNoticeName) {
    const std::string bytes = exampleNoticeBytes(gameFolder);
    // Created only when there is none: a real notice is never overwritten.
    using platform::Open;
    // The exclusive create makes the look for an existing file and its creation one operation.
    // When the open fails, written_ stays false and remove() will touch nothing.
    int err = 0;
    platform::UniqueFd fd =
        platform::openPath(file_, Open::write | Open::create | Open::exclusive | Open::noFollow, err, 0644);
    if (!fd) {
        logLine("    NOTE: an unfinished-restore notice is already there; the notice step was skipped");
        return;
    }
    // writeAll gives a false value on success. After a failed write the partial file is deleted
    // here, because remove() skips a notice that does not count as written.
    written_ = !platform::writeAll(fd.get(), bytes.data(), bytes.size());
    fd.reset();
    if (!written_) {
        std::error_code ec;
        fs::remove(file_, ec);
    }
}

ExampleRestoreNotice::~ExampleRestoreNotice() { remove(); }

void ExampleRestoreNotice::remove() {
    if (!written_) return;
    // Cleared first, so the destructor does nothing after an explicit remove() and cannot delete a
    // notice that appeared in between.
    written_ = false;
    std::error_code ec;
    fs::remove(file_, ec);
}

void runLayoutTest(wxFrame* frame, const fs::path& reportPath, const fs::path& picturesFolder) {
    pumpEvents(300);
    writeReportHeader(reportPath, "layout test");
    report().picturesFolder = picturesFolder;
    dialogScript().checkFit = true;
    if (!picturesFolder.empty()) {
        std::error_code ec;
        fs::create_directories(picturesFolder, ec);  // a failure shows as pictures not saved
    }
    LayoutRun run;
    run.frame = frame;
    run.book = findPageBook(frame);
    if (!run.book) {
        stopRun(frame, "FAILED: no views");
        return;
    }
    run.gameFolder = textPath(firstTextValue(frame));
    // Must stay ahead of the step loops, since steps write into this folder.
    if (refuseUnlessSyntheticFolder(frame, run.gameFolder)) return;
    run.plansFolder = run.gameFolder.parent_path() / "layout_ai_plans";
    // Both sizes are read before viewsAtSize() starts resizing the frame.
    run.defaultSize = frame->GetSize();
    run.minimumSize = frame->GetMinSize();

    logLine("language: " + tr("Settings") + " / " + tr("Cancel"));
    logLine("dpi awareness: " + dpiAwarenessName(frame) +
            wxString::Format(", window dpi %u", static_cast<unsigned>(frame->GetDPI().y)));
    // Each step's answers are its own: what one left queued never reaches the next.
    for (const LayoutStep& step : layoutStartSteps()) {
        step.run(run);
        dropLeftoverAnswers();
    }

    viewsAtSize(run, run.defaultSize, true);
    viewsAtSize(run, run.minimumSize, false);

    // The second pass left the frame at its minimum size.
    giveSize(frame, run.defaultSize);
    dialogScript().checkKeys = true;
    logLine("== dialogs");
    for (const LayoutStep& step : layoutDialogSteps()) {
        step.run(run);
        dropLeftoverAnswers();
    }

    logLine(wxString::Format("pictures: %d", report().pictureCount));
    writeSummary(frame);
}

}  // namespace selftest
