/*
 * Answers modal dialogs from one process-wide script while a test mode runs. The hook's Enter
 * sorts a dialog by its type: message boxes and choice lists get their result at once and are not
 * shown, choosers take the next queued path and go through answerChooser, and other dialogs are
 * shown with runDeferredDialogStep posted to run inside their modal loop. Paths and actions are
 * taken from the front of their queues, so they must be queued in the order in which the dialogs
 * come. Each answer leaves the dialog's text in lastText, which a check must read before the next
 * dialog replaces it.
 */
#include "selftest/dialog_script.h"

#include <memory>

#include <wx/app.h>
#include <wx/choicdlg.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/listbox.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "selftest/layout_checks.h"
#include "selftest/screenshot.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"

namespace selftest {

bool lastTextHas(const wxString& part) { return dialogScript().lastText.Contains(part); }

DialogScript& dialogScript() {
    static DialogScript script;
    return script;
}

void queueDialogPath(const std::filesystem::path& path) { dialogScript().paths.push_back(path); }

void queueDialogAction(const wxString& dialogTitle, DialogAction action) {
    dialogScript().actions.push_back({dialogTitle, std::move(action)});
}

// Only the two queues are emptied. The settings choice, chooseAll, checkFit and checkKeys keep
// their values, so whoever changes them must set them back.
int dropLeftoverAnswers(LeftoverAnswers leftovers) {
    DialogScript& script = dialogScript();
    const int left = static_cast<int>(script.actions.size() + script.paths.size());
    if (leftovers == LeftoverAnswers::Report) {
        for (const QueuedAction& queued : script.actions)
            recordResult(false,
                         "the answer queued for the dialog '" + queued.title + "' was not used: that dialog never came");
        for (const std::filesystem::path& path : script.paths)
            recordResult(false, "the path '" + pathText(path) +
                                    "' queued for a file or folder chooser was not used: no chooser came");
    }
    script.actions.clear();
    script.paths.clear();
    return left;
}

namespace {

// The selection of a single-choice dialog that is never shown: the dialog
// takes its chosen text only from its OK button, so the hook sets it too.
struct SingleChoiceAccess : wxSingleChoiceDialog {
    // A pointer to the protected member, named through the derived struct, has the type of a base
    // class member. It therefore works on a plain wxSingleChoiceDialog without casting the dialog
    // to a type it does not have.
    static void setChosenText(wxSingleChoiceDialog* dialog, const wxString& text) {
        dialog->*(&SingleChoiceAccess::m_stringSelection) = text;
    }
};

// GTK's file and folder choosers keep their title as the dialog's message.
wxString dialogTitle(wxDialog* dialog) {
    if (auto* file = dynamic_cast<wxFileDialog*>(dialog)) return file->GetMessage();
    if (auto* folder = dynamic_cast<wxDirDialog*>(dialog)) return folder->GetMessage();
    return dialog->GetTitle();
}

// Line breaks become " / " so that a dialog stays on one report line. The report gets at most 700
// characters, while lastText keeps the whole text for the checks.
void writeAnswered(wxString text, int result) {
    DialogScript& script = dialogScript();
    text.Replace("\n", " / ");
    script.lastText = text;
    const char* mark = result == wxID_YES ? "  [answered Yes]" : result == wxID_CANCEL ? "  [cancelled]" : "  [OK]";
    logLine("    dialog -> " + text.Left(700) + mark);
}

class Hook : public wxModalDialogHook {
public:
    // Returning wxID_NONE lets wx show the dialog; another value becomes the result of ShowModal
    // and nothing appears on the screen.
    int Enter(wxDialog* dialog) override {
        // A file chooser passes through the hook twice for one showing.
        if (dialog == chooser_) return wxID_NONE;
        DialogScript& script = dialogScript();
        ++script.shown;
        const wxString title = dialogTitle(dialog);
        if (!dialog->GetParent()) {
            ++script.withoutOwner;
            recordResult(false, "the dialog '" + title + "' has no owner window and could end up behind the main window");
        }
        wxString text = title + ": ";

        if (auto* message = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            text << message->GetMessage();
            // A box with a No button is answered Yes, whatever its default button is; others get
            // OK. So wxYES_NO | wxCANCEL gives wxID_YES, and wxOK | wxCANCEL gives wxID_OK.
            const int result = (message->GetMessageDialogStyle() & (wxYES_NO | wxNO)) ? wxID_YES : wxID_OK;
            writeAnswered(text, result);
            return result;
        }
        const bool file = dynamic_cast<wxFileDialog*>(dialog) != nullptr;
        if (file || dynamic_cast<wxDirDialog*>(dialog)) {
            // With no path queued the chooser ends as if the user had cancelled it, which is also
            // how a test plays a cancelled choice.
            if (script.paths.empty()) {
                text << (file ? "(no file queued - cancelled)" : "(no folder queued - cancelled)");
                writeAnswered(text, wxID_CANCEL);
                return wxID_CANCEL;
            }
            const std::filesystem::path path = script.paths.front();
            script.paths.pop_front();
            if (auto* chooser = dynamic_cast<wxFileDialog*>(dialog))
                chooser->SetPath(pathText(path));
            else
                static_cast<wxDirDialog*>(dialog)->SetPath(pathText(path));
            text << pathText(path);
            writeAnswered(text, wxID_OK);
            const int result = answerChooser(dialog, path, answer_);
            // Only a chooser that really shows is remembered, for its second pass through Enter
            // and for Exit.
            if (result == wxID_NONE) chooser_ = dialog;
            return result;
        }
        if (auto* multi = dynamic_cast<wxMultiChoiceDialog*>(dialog)) {
            std::vector<wxListBox*> boxes;
            findChildOfType(dialog, boxes);
            const int count = boxes.empty() ? 0 : static_cast<int>(boxes.front()->GetCount());
            wxArrayInt selection;
            // An index outside the list selects nothing, yet the dialog is still answered OK: with
            // 2 items, choice 2 gives an empty selection.
            if (script.chooseAll) {
                for (int i = 0; i < count; ++i) selection.Add(i);
            } else if (script.choice >= 0 && script.choice < count) {
                selection.Add(script.choice);
            }
            multi->SetSelections(selection);
            // GetSelections returns what this call copies from the list box; pressing OK would
            // normally do it.
            multi->TransferDataFromWindow();
            text << wxString::Format("(choices: %s)",
                                     script.chooseAll ? wxString("all") : wxString::Format("%d", script.choice));
            // chooseAll serves one dialog, whereas choice stays in force for later ones.
            script.chooseAll = false;
            writeAnswered(text, wxID_OK);
            return wxID_OK;
        }
        if (auto* single = dynamic_cast<wxSingleChoiceDialog*>(dialog)) {
            std::vector<wxListBox*> boxes;
            findChildOfType(dialog, boxes);
            if (!boxes.empty() && script.choice >= 0 && script.choice < static_cast<int>(boxes.front()->GetCount())) {
                single->SetSelection(script.choice);
                SingleChoiceAccess::setChosenText(single, boxes.front()->GetString(script.choice));
            }
            text << wxString::Format("(choice %d)", script.choice);
            writeAnswered(text, wxID_OK);
            return wxID_OK;
        }

        // The entry leaves the queue before its action runs, so a further dialog opened by that
        // action takes the next entry.
        DialogAction action;
        if (!script.actions.empty()) {
            action = std::move(script.actions.front().action);
            script.actions.pop_front();
        }
        // The call waits as a pending event until the dialog's modal loop runs. The action is
        // captured by value because the local one is gone by then.
        dialog->CallAfter([dialog, action]() { runDeferredDialogStep(dialog, action); });
        return wxID_NONE;
    }

    void Exit(wxDialog* dialog) override {
        if (dialog != chooser_) return;
        chooser_ = nullptr;
        answer_.reset();
    }

private:
    wxDialog* chooser_ = nullptr;
    // Filled by answerChooser. The timer may keep a pointer to the chooser, so Exit deletes it as
    // soon as that chooser closes.
    std::unique_ptr<wxTimer> answer_;
};

std::unique_ptr<Hook>& hookInstance() {
    static std::unique_ptr<Hook> hook;
    return hook;
}

}  // namespace

void installTestDialogHook() {
    std::unique_ptr<Hook>& hook = hookInstance();
    if (hook) return;
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    // A logged error would otherwise open a message window of its own.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    hook = std::make_unique<Hook>();
    hook->Register();
}

void runDeferredDialogStep(wxDialog* dialog, const DialogAction& action) {
    DialogScript& script = dialogScript();
    const wxString title = dialog->GetTitle();
    wxString text = title + ": ";
    collectWindowText(dialog, text);
    text.Replace("\n", " / ");
    script.lastText = text;
    logLine("    dialog (shown) -> " + text.Left(700));
    // 15 turns of 20 ms give the dialog about 300 ms to lay out and paint before it is
    // photographed.
    for (int i = 0; i < 15; ++i) {
        wxTheApp->Yield(true);
        wxMilliSleep(20);
    }
    saveScreenshot(dialog, "dialog_" + title);
    // Both checks come before the action, so they see the dialog as it opened.
    if (script.checkFit) checkTextFit(dialog, "dialog '" + title + "'");
    if (script.checkKeys) checkKeyboardWalk(dialog, "dialog '" + title + "'", "keys_dialog_" + title);
    if (action) action(dialog);
    // The action may have closed the dialog itself; no button is pressed then.
    if (!isDialogOpen(dialog)) return;
    // Settings opened without an action is left by Cancel when it has that button. With an action
    // it is closed by OK, like the others.
    const bool cancel = !action && dialog->GetAffirmativeId() == wxID_OK && dialog->GetTitle() == tr("Settings") &&
                        findByLabel(dialog, tr("Cancel")) != nullptr;
    const int code = cancel ? wxID_CANCEL : wxID_OK;
    // Pressing the button runs the dialog's validation and data transfer as a
    // real press would; a dialog that refuses to close is ended all the same.
    clickButton(dialog, code);
    if (isDialogOpen(dialog)) dialog->EndModal(code);
}

}  // namespace selftest
