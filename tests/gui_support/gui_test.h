#pragma once
// Support for GUI tests: the test program's toolkit start, event pumping, a
// modal-dialog hook that answers dialogs from a script and records them, and
// pictures of windows.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/gdicmn.h>
#include <wx/modalhook.h>

namespace guitest {

// True when the test program started the toolkit with a display.
bool haveDisplay();
void setDisplay(bool on);

// Runs the event loop for `ms` milliseconds.
void pump(int ms);
// Runs the event loop until `done` holds or `ms` pass; the result of `done`.
bool pumpUntil(const std::function<bool()>& done, int ms = 3000);
// Closes `frame` as the user does and runs the event loop until it is gone
// (at most `ms`): the milliseconds that took, or -1 when the window is still
// there.
long long closeAndWaitMs(wxFrame* frame, int ms);
// Destroys `frame` (any frame type; null does nothing) at once, without
// asking its views, sets it to null and runs the event loop for `ms`.
template <typename Frame>
void destroyFrame(Frame*& frame, int ms = 50) {
    if (!frame) return;
    frame->Destroy();
    frame = nullptr;
    pump(ms);
}
// The same, and `frame` (any frame type) is null once the window is gone.
template <typename Frame>
long long closeAndWait(Frame*& frame, int ms = 30000) {
    const long long took = closeAndWaitMs(frame, ms);
    if (took >= 0) frame = nullptr;
    return took;
}

struct SeenDialog {
    std::string title;
    std::string message;
    std::vector<std::string> choices;
};

// Holds every job of a view's task runner (ui::ViewTask) on its worker,
// before the job's work, until release(), the job's Cancel or the end of its
// scope, and counts the jobs; hold() holds the jobs begun after it again.
class HeldJobs {
public:
    HeldJobs();
    ~HeldJobs();
    HeldJobs(const HeldJobs&) = delete;
    HeldJobs& operator=(const HeldJobs&) = delete;
    void hold() { released_ = false; }
    void release() { released_ = true; }
    int jobs() const { return jobs_.load(); }
    // A job is held now.
    bool holding() const { return inside_.load() > 0; }
    // Some job ran on the window's own thread.
    bool onWindowThread() const { return onWindowThread_.load(); }

private:
    std::atomic<bool> released_{false};
    std::atomic<bool> onWindowThread_{false};
    std::atomic<int> jobs_{0};
    std::atomic<int> inside_{0};
};

// Holds every read of the windows' reader (ui::Reader; a look for a running
// game is one) on its worker while it lives, until release() or for a minute
// at most (a window that waited for a held read would never let it go: the
// test then fails instead of hanging); hold() holds the reads begun after it
// again. `onRead` sees each read's number before it is held. At its end the
// reads are let go, `atEnd` runs (it waits for what the test left reading)
// and the reads are waited for (at most ten seconds) before the probe goes.
class HeldReads {
public:
    explicit HeldReads(std::function<void(int)> onRead = {});
    ~HeldReads();
    HeldReads(const HeldReads&) = delete;
    HeldReads& operator=(const HeldReads&) = delete;
    void hold();
    void release();
    int reads() const;
    // A read is held now.
    bool holding() const;
    // Some read ran on the window's own thread.
    bool onWindowThread() const;
    // A read was let go by the minute's limit, not by the test.
    bool gaveUp() const;
    std::function<void()> atEnd;

    // What the probe shares with the holder (gui_test.cpp).
    struct State;

private:
    std::shared_ptr<State> state_;
};

// Answers every modal dialog while it lives: the queued answers in order
// (each returns the dialog's result), then `fallback`.
class DialogScript : public wxModalDialogHook {
public:
    using Answer = std::function<int(wxDialog*)>;
    explicit DialogScript(int fallback = wxID_CANCEL);
    ~DialogScript() override;
    void push(Answer answer);
    void push(int result);
    // Some dialog seen had this title and a message holding `part`.
    bool saw(const std::string& title, const std::string& part) const;
    std::vector<SeenDialog> seen;

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    std::vector<Answer> answers_;
    std::size_t next_ = 0;
    int fallback_;
};

// An answer that lets the dialog show, saves its picture once it is laid
// out and drawn (false when that fails goes to the test's result), then
// closes it with wxID_CANCEL; `before` may prepare the dialog first.
DialogScript::Answer pictureThenClose(std::filesystem::path file, std::function<void(wxDialog*)> before = {});

// Stands in for the web browser while it lives: records each address the
// program opens (the opener runs on a worker) and answers `opens`.
class OpenedPages {
public:
    explicit OpenedPages(bool opens = true);
    ~OpenedPages();
    OpenedPages(const OpenedPages&) = delete;
    OpenedPages& operator=(const OpenedPages&) = delete;
    std::vector<std::string> list() const;
    // Pumps the window's events until `n` addresses were opened.
    bool waitFor(std::size_t n, int ms = 5000) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// Stands in for the file manager while it lives, as a stand-in xdg-open on
// PATH does on Linux (Windows has no PATH to take the shell's opener from):
// records each folder the program shows and answers `opens`.
class OpenedFolders {
public:
    explicit OpenedFolders(bool opens);
    ~OpenedFolders();
    OpenedFolders(const OpenedFolders&) = delete;
    OpenedFolders& operator=(const OpenedFolders&) = delete;
    std::vector<std::filesystem::path> list() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// Sends the button the event of a click, as a press does.
void click(wxWindow* button);
// The first button below `window` (depth first, in child order) whose label
// without mnemonics is `label`; null when there is none.
wxButton* buttonLabelled(wxWindow* window, const wxString& label);
// Clicks the button labelled `label` below `window`, even while it is
// disabled, as an event from outside would; a test failure when there is none.
void clickLabelled(wxWindow* window, const wxString& label);

// Gives `panel` (a child of `frame`) the whole client area of `frame`, sized
// `clientDip` device-independent pixels, shows the frame and lets it draw.
void fillFrame(wxFrame* frame, wxWindow* panel, const wxSize& clientDip);
// A new shown frame titled `title` (set into `frame`) with a `Panel` made
// in it filling its client area, as a view shows in the main window.
template <typename Panel>
Panel* showPanel(wxFrame*& frame, const wxString& title, const wxSize& clientDip = wxSize(940, 560)) {
    frame = new wxFrame(nullptr, wxID_ANY, title);
    auto* panel = new Panel(frame);
    fillFrame(frame, panel, clientDip);
    return panel;
}

// Saves a picture of a shown top-level window as PNG; false when it is blank
// (one colour) or cannot be made.
bool savePicture(wxWindow* topLevel, const std::filesystem::path& file);

// A view's running task at the top-level window's default and smallest size
// (its best size when it has no minimum):
// at each, `row` (its progress row) must show whole, inside its parent and
// over none of its shown siblings, with room for its status line; a picture
// of the window is saved as `<name>_default.png` and `<name>_minimum.png` in
// the pictures folder. The window is left at its smallest size.
void expectRunningRowAtEverySize(wxWindow* topLevel, wxWindow* row, const std::string& name);

// True when a top-level window is shown on the screen with its size given
// (its first drawing can follow).
bool shownWithItsSize(wxWindow* topLevel);

// The top-level window's own focus control is `control` or lies inside it
// (whether or not the window is the active one).
bool focusInside(wxWindow* topLevel, wxWindow* control);
// Lays a shown dialog out at the size it has now, when the toolkit still
// owes it a layout (a native message box in GTK's own modal loop).
void layOutNow(wxDialog* dialog);

// What the window manager shows (X11, under tests/gui_run.sh): the X window
// of a top-level window (0 while it has none), the root's client list from
// bottom to top (_NET_CLIENT_LIST_STACKING), the active window
// (_NET_ACTIVE_WINDOW), and a window's place on the screen from the X server.
// On Windows the same from the desktop: the window's handle, the top-level
// windows of the program from bottom to top, the foreground window and the
// window's rectangle on the screen.
unsigned long xWindowOf(wxWindow* topLevel);
std::vector<unsigned long> clientStacking();
unsigned long activeWindow();
wxRect screenRectOf(wxWindow* topLevel);
// True when `upper` lies above `lower` in the stacking order.
bool stackedAbove(unsigned long upper, unsigned long lower);

// Presses a dialog's button as a click does: `id` for the program's own
// dialogs (wxID_OK, wxID_CANCEL...), the matching button of native ones (a
// GTK response; on Windows the message box's button).
void answerDialog(wxDialog* dialog, int id);

// The folder that test pictures go to ($VINTREL_SHOTS, else "shots").
std::filesystem::path shotsFolder();

}  // namespace guitest
