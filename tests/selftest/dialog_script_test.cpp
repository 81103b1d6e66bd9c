// The test dialog hook: standard dialogs answered from the script, the
// program's own dialogs shown, handed to their action and closed.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/choicdlg.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest_fixture.h"

using namespace selftest;

namespace {

// Checks how the test hook deals with modal dialogs while the fixture's frame serves as their
// owner. A test fills the shared script with paths, titled actions or choices and then calls
// ShowModal, which the hook answers. The outcome is read from the return code, the dialog's own
// getters, dialogScript() and the lines of the report file. Script and report are global state, so
// order matters: answers go in before ShowModal, because that call returns only once the dialog is
// over, and report lines reach the file only after writeReportHeader.
class GuiDialogHook : public SelfTestFixture {
protected:
    void SetUp() override {
        SelfTestFixture::SetUp();
        // Used as the parent of the tests' dialogs; a dialog without one is counted in
        // withoutOwner and reported as a failure.
        frame = new wxFrame(nullptr, wxID_ANY, "Vintrel", wxDefaultPosition, wxSize(500, 400));
        frame->Show();
        pumpEvents(100);
    }
    void TearDown() override {
        // Destroy only queues a top-level window for deletion, which happens in idle time. The
        // events pumped next let the frame really go before the base class cleans up.
        frame->Destroy();
        pumpEvents(40);
        SelfTestFixture::TearDown();
    }
    wxFrame* frame = nullptr;
};

// A small dialog of the program's own kind: a text, a field, OK and Cancel.
class OwnDialog : public wxDialog {
public:
    // The order label, field, buttons matters to the tests: the hook joins the texts in this
    // order, giving "Name of the profile: | first | ". SetSizerAndFit makes the window large
    // enough for its content, which the checkFit step relies on.
    OwnDialog(wxWindow* parent, const wxString& title) : wxDialog(parent, wxID_ANY, title) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(new wxStaticText(this, wxID_ANY, "Name of the profile:"), 0, wxALL, 8);
        field = new wxTextCtrl(this, wxID_ANY, "first");
        sizer->Add(field, 0, wxEXPAND | wxALL, 8);
        sizer->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 8);
        SetSizerAndFit(sizer);
    }
    // wxDialog calls this when its OK button is handled, but not for Cancel. A filled
    // `transferred` therefore proves that the dialog ended through its OK handling and not just
    // with the code wxID_OK. Returning false would keep the dialog open.
    bool TransferDataFromWindow() override {
        transferred = field->GetValue();
        return true;
    }
    // A child window, deleted together with the dialog.
    wxTextCtrl* field = nullptr;
    wxString transferred;
};

}  // namespace

// Yes wins whenever the box offers it, otherwise OK; a Cancel button changes nothing.
TEST_F(GuiDialogHook, MessageBoxesAreAnsweredWithoutBeingShown) {
    struct Case {
        long style;
        int result;
        // The end of the report line, naming the answer given.
        const char* mark;
    };
    const Case cases[] = {
        {wxYES_NO, wxID_YES, "  [answered Yes]"},
        {wxYES_NO | wxCANCEL, wxID_YES, "  [answered Yes]"},
        {wxOK | wxCANCEL, wxID_OK, "  [OK]"},
        {wxOK, wxID_OK, "  [OK]"},
    };
    writeReportHeader(reportPath, "GUI test");
    for (const Case& c : cases) {
        wxMessageDialog box(frame, "Delete it?\nIt cannot be undone.", "Delete", c.style);
        EXPECT_EQ(box.ShowModal(), c.result);
        EXPECT_FALSE(box.IsShown());
        // The line break in the message becomes " / ", so that one dialog stays one line of the
        // report.
        EXPECT_EQ(lines().back(), std::string("    dialog -> Delete: Delete it? / It cannot be undone.") + c.mark);
    }
    EXPECT_EQ(dialogScript().lastText, "Delete: Delete it? / It cannot be undone.");
    // Counts dialogs that were answered, so the four boxes count although none became visible.
    EXPECT_EQ(dialogScript().shown, 4);
    EXPECT_EQ(dialogScript().withoutOwner, 0);
    EXPECT_EQ(report().failed, 0);
}

TEST_F(GuiDialogHook, ADialogWithoutOwnerIsAFailureAndStillAnswered) {
    // Before the header: the lines wait and follow the header.
    OwnDialog orphan(nullptr, "Orphan");
    // ChangeValue sets the text without sending a text event. 800 characters are enough to pass
    // the length at which the report line is cut.
    orphan.field->ChangeValue(wxString(L'x', 800));
    EXPECT_EQ(orphan.ShowModal(), wxID_OK);
    writeReportHeader(reportPath, "GUI test");
    const auto all = lines();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1], "  FAIL  the dialog 'Orphan' has no owner window and could end up behind the main window");
    // The text after the arrow is cut at 700 characters. "Orphan: " takes 8, the label 20 and " |
    // " 3, together 31, which leaves 669 of the 800 x.
    EXPECT_EQ(all[2], "    dialog (shown) -> Orphan: Name of the profile: | " + std::string(700 - 31, 'x'));
    // The uncut text: 31 characters before the field, 800 in it and 3 for the closing " | " make
    // 834.
    EXPECT_EQ(dialogScript().lastText.length(), 834u);  // kept in full
    EXPECT_EQ(dialogScript().withoutOwner, 1);
    EXPECT_EQ(report().failed, 1);
}

// Paths are handed out in the order they were queued, whichever kind of chooser asks. The dialogs
// below must therefore open in the order save, folder, open; swapping two of them would give each
// the other's path.
TEST_F(GuiDialogHook, FileAndFolderDialogsShareOneQueueOfPaths) {
    writeReportHeader(reportPath, "GUI test");
    const auto first = dir.path() / "save" / "report.txt";
    const auto folder = dir.path() / "folder";
    const auto second = dir.path() / "ScriptHookV.zip";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(first.parent_path());
    writeTextFile(second, "zip");
    // The target has to exist already, otherwise wxFD_OVERWRITE_PROMPT would have nothing to ask
    // about.
    writeTextFile(first, "an existing file is replaced without GTK's own question");
    queueDialogPath(first);
    queueDialogPath(folder);
    queueDialogPath(second);

    wxFileDialog save(frame, "Save report", "", "", "*.txt", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    const int saved = save.ShowModal();
    EXPECT_EQ(saved, wxID_OK);
    EXPECT_EQ(textPath(save.GetPath()), first);

    wxDirDialog choose(frame, "Choose the game folder");
    const int chosen = choose.ShowModal();
    EXPECT_EQ(chosen, wxID_OK);
    EXPECT_EQ(textPath(choose.GetPath()), folder);

    wxFileDialog open(frame, "Open a mod", "", "", "*.*", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    const int opened = open.ShowModal();
    EXPECT_EQ(opened, wxID_OK);
    EXPECT_EQ(textPath(open.GetPath()), second);

    // The three queued paths are used up by now, so both remaining choosers are cancelled instead
    // of waiting for a user.
    wxFileDialog nothing(frame, "Open again", "", "", "*.*", wxFD_OPEN);
    const int cancelled = nothing.ShowModal();
    EXPECT_EQ(cancelled, wxID_CANCEL);
    wxDirDialog noFolder(frame, "Snapshot folder");
    const int cancelledToo = noFolder.ShowModal();
    EXPECT_EQ(cancelledToo, wxID_CANCEL);

    // Cancelled choosers count as well: three answered and two cancelled.
    EXPECT_EQ(dialogScript().shown, 5);
    EXPECT_TRUE(hasLine("    dialog -> Save report: " + first.string() + "  [OK]"));
    EXPECT_TRUE(hasLine("    dialog -> Choose the game folder: " + folder.string() + "  [OK]"));
    EXPECT_TRUE(hasLine("    dialog -> Open again: (no file queued - cancelled)  [cancelled]"));
    EXPECT_TRUE(hasLine("    dialog -> Snapshot folder: (no folder queued - cancelled)  [cancelled]"));
}

TEST_F(GuiDialogHook, ChoiceDialogsTakeTheScriptedItems) {
    writeReportHeader(reportPath, "GUI test");
    const wxArrayString items = [] {
        wxArrayString a;
        a.Add("alpha");
        a.Add("beta");
        a.Add("gamma");
        return a;
    }();
    dialogScript().choice = 1;
    // Takes precedence over `choice` and holds for one dialog only: the first dialog selects all
    // three items and resets the flag, and the second falls back to choice 1.
    dialogScript().chooseAll = true;
    wxMultiChoiceDialog all(frame, "Pick", "Packs", items);
    EXPECT_EQ(all.ShowModal(), wxID_OK);
    EXPECT_EQ(all.GetSelections().size(), 3u);
    EXPECT_FALSE(dialogScript().chooseAll);
    // The report names the dialog by its caption "Packs", the third argument, and not by its
    // message "Pick".
    EXPECT_EQ(lines().back(), "    dialog -> Packs: (choices: all)  [OK]");

    wxMultiChoiceDialog one(frame, "Pick", "Packs", items);
    EXPECT_EQ(one.ShowModal(), wxID_OK);
    ASSERT_EQ(one.GetSelections().size(), 1u);
    EXPECT_EQ(one.GetSelections()[0], 1);
    EXPECT_EQ(lines().back(), "    dialog -> Packs: (choices: 1)  [OK]");

    dialogScript().choice = 7;  // beyond the items: nothing chosen, still OK
    wxMultiChoiceDialog none(frame, "Pick", "Packs", items);
    EXPECT_EQ(none.ShowModal(), wxID_OK);
    EXPECT_TRUE(none.GetSelections().empty());

    // Choices are indexes counted from zero, so 2 is "gamma".
    dialogScript().choice = 2;
    wxSingleChoiceDialog single(frame, "Which installation?", "Installations", items);
    EXPECT_EQ(single.ShowModal(), wxID_OK);
    EXPECT_EQ(single.GetSelection(), 2);
    EXPECT_EQ(single.GetStringSelection(), "gamma");
    EXPECT_EQ(lines().back(), "    dialog -> Installations: (choice 2)  [OK]");
}

TEST_F(GuiDialogHook, OwnDialogsAreShownHandedToTheirActionAndClosed) {
    writeReportHeader(reportPath, "GUI test");
    bool sawShown = false;
    // The action is found by the dialog's title and runs inside ShowModal, while the dialog is
    // visible. It captures `sawShown` by reference, so it must run before this test returns.
    queueDialogAction("New profile", [&](wxDialog* d) {
        sawShown = d->IsShown();
        // The cast holds because the only dialog opened with this title is an OwnDialog.
        static_cast<OwnDialog*>(d)->field->ChangeValue("second");
        clickButton(d, wxID_OK);
    });
    OwnDialog named(frame, "New profile");
    EXPECT_EQ(named.ShowModal(), wxID_OK);
    EXPECT_TRUE(sawShown);
    EXPECT_EQ(named.transferred, "second");
    // Still "first", although the action typed "second": the texts are collected before the action
    // runs. The labels of OK and Cancel are not among them.
    EXPECT_TRUE(hasLine("    dialog (shown) -> New profile: Name of the profile: | first | "));
    EXPECT_EQ(dialogScript().lastText, "New profile: Name of the profile: | first | ");

    // No action: ended with OK through the OK button (data transferred).
    OwnDialog plain(frame, "Archive");
    EXPECT_EQ(plain.ShowModal(), wxID_OK);
    EXPECT_EQ(plain.transferred, "first");

    // "Settings" with a Cancel button and no action is cancelled ...
    OwnDialog settings(frame, "Settings");
    EXPECT_EQ(settings.ShowModal(), wxID_CANCEL);
    // Cancel ends the dialog without TransferDataFromWindow, so nothing was copied from the field.
    EXPECT_EQ(settings.transferred, "");
    // ... but with an action that leaves it open, it ends with OK.
    queueDialogAction("Settings", [](wxDialog*) {});
    OwnDialog settingsWithAction(frame, "Settings");
    EXPECT_EQ(settingsWithAction.ShowModal(), wxID_OK);

    // The checks run on the shown dialog when asked.
    dialogScript().checkFit = true;
    OwnDialog checked(frame, "Checked");
    EXPECT_EQ(checked.ShowModal(), wxID_OK);
    EXPECT_TRUE(hasLine("  PASS  dialog 'Checked': every text fits and every control is inside its window"));
    EXPECT_TRUE(hasLine("  PASS  dialog 'Checked': the tab order follows the reading order"));
    EXPECT_EQ(dialogScript().shown, 5);
    EXPECT_EQ(report().failed, 0);
}

// A section's answers that no dialog took are FAIL lines of that section,
// named by their dialog, and are gone before the next section: a later
// dialog gets neither the answer (with what it captured) nor the path. A run
// that stopped drops them the same way without a line.
TEST_F(GuiDialogHook, AnswersNoDialogTookAreFailuresAndNeverReachALaterDialog) {
    struct Case {
        const char* name;
        // Passed on to dropLeftoverAnswers; both values empty the script, and only the reporting
        // differs.
        LeftoverAnswers leftovers;
        bool lines;  // a FAIL line for each answer dropped
    };
    for (const Case c : {Case{"report", LeftoverAnswers::Report, true},
                         Case{"quietly", LeftoverAnswers::DropQuietly, false}}) {
        SCOPED_TRACE(c.name);
        // The report is global and would carry the first case's two failures into the second.
        // Closing it, resetting it and writing a new header gives each case its own file and its
        // own count.
        closeReport();
        report() = TestReport{};
        writeReportHeader(reportPath, "GUI test");
        EXPECT_EQ(dropLeftoverAnswers(c.leftovers), 0);  // nothing left: no line
        EXPECT_EQ(report().failed, 0);

        bool lateAnswer = false;
        queueDialogAction("Restore snapshot", [&](wxDialog* d) {
            lateAnswer = true;
            clickButton(d, wxID_CANCEL);
        });
        const auto archive = dir.path() / "My Car.zip";
        queueDialogPath(archive);
        // The return value counts the answers dropped, one action and one path, and is 2 even when
        // nothing is reported.
        EXPECT_EQ(dropLeftoverAnswers(c.leftovers), 2);
        EXPECT_EQ(
            hasLine("  FAIL  the answer queued for the dialog 'Restore snapshot' was not used: that dialog never came"),
            c.lines);
        EXPECT_EQ(hasLine("  FAIL  the path '" + archive.string() +
                          "' queued for a file or folder chooser was not used: no chooser came"),
                  c.lines);
        // One failure for each reported answer; a quiet drop leaves the count alone.
        const int failed = c.lines ? 2 : 0;
        EXPECT_EQ(report().failed, failed);

        // The next section's dialogs: closed as unscripted ones are.
        OwnDialog next(frame, "Archive");
        EXPECT_EQ(next.ShowModal(), wxID_OK);
        EXPECT_FALSE(lateAnswer);
        wxFileDialog open(frame, "Open a mod", "", "", "*.*", wxFD_OPEN);
        // Had the archive path survived the drop, this chooser would have taken it and returned
        // wxID_OK.
        EXPECT_EQ(open.ShowModal(), wxID_CANCEL);
        EXPECT_TRUE(hasLine("    dialog -> Open a mod: (no file queued - cancelled)  [cancelled]"));
        EXPECT_EQ(dropLeftoverAnswers(), 0);
        // Unscripted dialogs and a second, empty drop add no failures.
        EXPECT_EQ(report().failed, failed);
    }
}

TEST_F(GuiDialogHook, APictureOfTheShownDialogIsTaken) {
    // Must be set before the dialog opens, since the picture is taken during ShowModal.
    report().picturesFolder = dir.path();
    writeReportHeader(reportPath, "layout test");
    OwnDialog dialog(frame, "Restore files");
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    // The name is made of a running number, the word "dialog" and the title with its spaces turned
    // into underscores.
    EXPECT_TRUE(hasLine("    picture: 01_dialog_Restore_files.png"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "01_dialog_Restore_files.png"));
}
