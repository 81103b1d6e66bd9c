#pragma once
// The modal-dialog hook of the test modes and the script it answers from.
//
// Installed once per process before the main window exists, the hook sees
// every modal dialog, writes it into the report, counts dialogs without an
// owner window as failures and answers them: message boxes, file and folder
// choosers and choice lists without a user; the program's own dialogs are
// shown, photographed, optionally checked, handed to a scripted action and
// then closed.
//
// GTK: a native file or folder chooser cannot be answered before it is shown
// (its path is only taken over by a running chooser), so the hook shows it,
// sets the queued path and accepts it from a short timer; GTK's own
// overwrite question is turned off first, since no hook would see it.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>

#include <wx/string.h>

class wxDialog;
class wxTimer;

namespace selftest {

using DialogAction = std::function<void(wxDialog*)>;

// An answer for one of the program's own dialogs, with the title of the
// dialog it is meant for (for the report).
struct QueuedAction {
    wxString title;
    DialogAction action;
};

struct DialogScript {
    std::int32_t shown = 0;
    std::int32_t withoutOwner = 0;
    std::deque<std::filesystem::path> paths;  // file and folder dialogs share it
    std::deque<QueuedAction> actions;        // the program's own dialogs
    std::int32_t choice = 0;
    bool chooseAll = false;  // one multi-choice dialog takes every item
    bool checkFit = false;
    bool checkKeys = false;
    wxString lastText;
};

DialogScript& dialogScript();
// The text of the last dialog shown holds `part`.
bool lastTextHas(const wxString& part);

// Registers the PNG handler and the hook; later calls do nothing. Also sends
// the toolkit's log messages to stderr, so that no log window pops up.
void installTestDialogHook();

void queueDialogPath(const std::filesystem::path& path);
// `dialogTitle` names the dialog the answer is for; the next of the
// program's own dialogs takes it, whichever it is.
void queueDialogAction(const wxString& dialogTitle, DialogAction action);
// Whether dropLeftoverAnswers writes a FAIL line for each answer it drops.
enum class LeftoverAnswers { Report, DropQuietly };
// Called at the end of each section or step of a test mode: an answer still
// queued was meant for a dialog that never came, and must not answer a later
// one (with what it captured gone). Takes every queued answer and path away,
// writing a FAIL line for each unless told to drop them quietly (a run that
// stopped early leaves its later answers unused by design); returns how many
// there were.
int dropLeftoverAnswers(LeftoverAnswers leftovers = LeftoverAnswers::Report);

// What the hook does with one of the program's own dialogs once it shows.
void runDeferredDialogStep(wxDialog* dialog, const DialogAction& action);

// Answers a file or folder chooser that has its path set (dialog_script_gtk.cpp,
// dialog_script_msw.cpp): wxID_NONE when it shows and `answer` accepts it
// later, or the result the chooser returns at once without showing.
int answerChooser(wxDialog* dialog, const std::filesystem::path& path, std::unique_ptr<wxTimer>& answer);

}  // namespace selftest
