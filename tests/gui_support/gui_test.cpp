/*
 * Runs the program's windows and dialogs from a test's own thread and records what they do. The
 * event waits go through pump(), so handlers run on the thread that calls it; the destructors of
 * the holders only sleep between looks and handle no events meanwhile. A modal dialog comes to
 * DialogScript::Enter, which records it before it takes the next queued answer. HeldReads,
 * HeldJobs and the two openers put a callback into the program when made, so they have to live
 * around the code they watch. Those callbacks can run on workers: flags and counts are atomic, and
 * the lists of opened things are kept under a mutex.
 */
#include "gui_support/gui_test.h"

#include "platform/openurl.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <wx/choicdlg.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/weakref.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include "ui/game_check.h"
#include "ui/native.h"
#include "ui/reader.h"
#include "ui/view_task.h"

namespace guitest {

// Turns events by hand, since the tests run inside an active loop that nobody has started. The
// time is looked at only between rounds, so a slow handler makes the call last longer than `ms`,
// and `ms` of 0 handles nothing.
void pump(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        wxTheApp->ProcessPendingEvents();
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) {
            while (loop->Pending()) loop->Dispatch();
            // Idle work has to be asked for here, as no running loop does it: idle handlers and
            // updates put off to idle time would otherwise not come.
            loop->ProcessIdle();
        }
        // Keeps the wait from using a whole processor and leaves workers time to post their
        // events.
        wxMilliSleep(5);
    }
}

bool pumpUntil(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        pump(20);
    }
    // One more look after the time is up, so that a condition met during the last pump still
    // counts. With `ms` of 0 this is the only look, and no event is handled.
    return done();
}

long long closeAndWaitMs(wxFrame* frame, int ms) {
    // The weak reference turns null when the window is destroyed; the plain pointer would keep its
    // old value and could not tell. Close() may be refused by a handler or finish only later,
    // which is why the window is watched instead of the call's result.
    wxWeakRef<wxFrame> alive(frame);
    const auto start = std::chrono::steady_clock::now();
    frame->Close();
    if (!pumpUntil([&] { return !alive; }, ms)) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

DialogScript::DialogScript(int fallback) : fallback_(fallback) { Register(); }
DialogScript::~DialogScript() { Unregister(); }
void DialogScript::push(Answer answer) { answers_.push_back(std::move(answer)); }

// The title has to match whole, the message only in part, so an empty `part` asks for the title
// alone. Dialogs answered by the fallback are in `seen` too.
bool DialogScript::saw(const std::string& title, const std::string& part) const {
    for (const SeenDialog& d : seen)
        if (d.title == title && d.message.find(part) != std::string::npos) return true;
    return false;
}

// Handled at once on this thread: the button's handlers have run when the call returns. A handler
// that opens a modal dialog therefore returns only after that dialog is answered.
void click(wxWindow* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

wxButton* buttonLabelled(wxWindow* window, const wxString& label) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* b = dynamic_cast<wxButton*>(child); b && b->GetLabelText() == label) return b;
        // A child is tried before what lies below it, and its whole subtree before its next
        // sibling.
        if (wxButton* found = buttonLabelled(child, label)) return found;
    }
    return nullptr;
}
void clickLabelled(wxWindow* window, const wxString& label) {
    wxButton* button = buttonLabelled(window, label);
    if (!button) {
        ADD_FAILURE() << "no button " << label.utf8_string();
        return;
    }
    click(button);
}

void fillFrame(wxFrame* frame, wxWindow* panel, const wxSize& clientDip) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(panel, 1, wxEXPAND);
    frame->SetSizer(sizer);
    // The size is set on the client area, so that title bar and borders do not take from the
    // panel's room, and is converted to the display's scale first.
    frame->SetClientSize(frame->FromDIP(clientDip));
    frame->Show();
    pump(50);
}

// A fixed result is queued as an answer that ignores its dialog. wxID_NONE here lets the dialog
// show itself, as any other result keeps it from opening.
void DialogScript::push(int result) {
    answers_.push_back([result](wxDialog*) { return result; });
}

// Called by the toolkit before a modal dialog shows. The value returned becomes the result of
// ShowModal() without the dialog opening, except wxID_NONE, which lets it open as usual. The texts
// are gathered first, while the dialog exists, because the caller may destroy it right after the
// answer.
int DialogScript::Enter(wxDialog* dialog) {
    SeenDialog s;
    s.title = dialog->GetTitle().utf8_string();
    // A message box is asked for its texts directly, as a native one has no child windows to read
    // them from. A message "A" with the extended text "B" is recorded as "A", an empty line and
    // "B".
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
        s.message = box->GetMessage().utf8_string();
        if (!box->GetExtendedMessage().empty()) s.message += "\n\n" + box->GetExtendedMessage().utf8_string();
    }
    if (auto* choice = dynamic_cast<wxSingleChoiceDialog*>(dialog)) {
        for (wxWindow* child : choice->GetChildren()) {
            if (auto* list = dynamic_cast<wxListBox*>(child))
                for (const wxString& c : list->GetStrings()) s.choices.push_back(c.utf8_string());
            if (auto* text = dynamic_cast<wxStaticText*>(child)) s.message += text->GetLabel().utf8_string();
        }
    }
    if (!dynamic_cast<wxMessageDialog*>(dialog) && !dynamic_cast<wxSingleChoiceDialog*>(dialog)) {
        // The program's own dialogs: their texts and the values of their
        // read-only fields, a line each.
        std::function<void(wxWindow*)> collect = [&](wxWindow* window) {
            for (wxWindow* child : window->GetChildren()) {
                wxString line;
                if (auto* text = dynamic_cast<wxStaticText*>(child)) line = text->GetLabel();
                // Editable fields are left out: only what the dialog tells the user belongs to its
                // message, not what can be typed into it.
                if (auto* field = dynamic_cast<wxTextCtrl*>(child); field && !field->IsEditable())
                    line = field->GetValue();
                if (!line.empty()) s.message += (s.message.empty() ? "" : "\n") + line.utf8_string();
                collect(child);
            }
        };
        collect(dialog);
    }
    seen.push_back(s);
    // The index moves on before the answer runs, so a dialog opened from within an answer gets the
    // next one instead of the same one again.
    if (next_ < answers_.size()) return answers_[next_++](dialog);
    return fallback_;
}

void DialogScript::Exit(wxDialog*) {}

DialogScript::Answer pictureThenClose(std::filesystem::path file, std::function<void(wxDialog*)> before) {
    return [file = std::move(file), before = std::move(before)](wxDialog* dialog) {
        if (before) before(dialog);
        // Looks every 50 ms: once the dialog is mapped with its size given,
        // a picture is tried at each look until one comes out drawn (a
        // resize still pending gives a blank one), so that it is taken
        // however slowly the dialog comes up.
        struct Shot : wxTimer {
            wxDialog* dialog = nullptr;
            std::filesystem::path file;
            int looks = 0;
            void Notify() override {
                const bool taken = shownWithItsSize(dialog) && savePicture(dialog, file);
                // The timer is started anew for each look rather than repeating, so the 50 ms
                // count from the end of a slow attempt. The 2400th failed look ends the wait: 2400
                // times 50 ms is 120 seconds, without the time the pictures take.
                if (!taken && ++looks < 2400) {  // two minutes
                    StartOnce(50);
                    return;
                }
                EXPECT_TRUE(taken) << "no picture of the dialog could be taken: " << file;
                // The dialog is closed after a failure too; otherwise its modal loop would keep
                // the test from going on.
                dialog->EndModal(wxID_CANCEL);
                // The timer belongs to nobody else and goes with its last shot, so nothing may use
                // its members after this.
                delete this;
            }
        };
        auto* shot = new Shot;
        shot->dialog = dialog;
        shot->file = file;
        shot->StartOnce(50);
        // Lets the dialog open; its own modal loop then delivers the timer's events.
        return static_cast<int>(wxID_NONE);
    };
}

bool savePicture(wxWindow* topLevel, const std::filesystem::path& file) {
    wxImage image = ui::native::windowPicture(topLevel);
    if (!image.IsOk()) return false;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    // The file is written before the picture is checked for blankness, so a blank one stays on
    // disk to look at although the result is false. A folder that could not be made shows up here
    // as a failed save.
    if (!image.SaveFile(wxString::FromUTF8(file.string()), wxBITMAP_TYPE_PNG)) return false;
    const unsigned char* d = image.GetData();
    const long n = static_cast<long>(image.GetWidth()) * image.GetHeight();
    // Three bytes (red, green, blue) a pixel, each pixel compared with the first one. The first
    // difference is enough; a picture of a single pixel counts as blank.
    for (long i = 1; i < n; ++i)
        if (d[3 * i] != d[0] || d[3 * i + 1] != d[1] || d[3 * i + 2] != d[2]) return true;
    return false;
}

void expectRunningRowAtEverySize(wxWindow* topLevel, wxWindow* row, const std::string& name) {
    for (const std::string size : {"default", "minimum"}) {
        if (size == "minimum") {
            // A window without a minimum size of its own goes to its best size.
            wxSize wanted = topLevel->GetMinSize();
            if (!wanted.IsFullySpecified()) wanted = topLevel->GetBestSize();
            topLevel->SetSize(wanted);
            // The window manager may apply the new size later, so it is waited for. Running out of
            // time is not a failure in itself: the checks below then judge the size the window
            // has.
            pumpUntil([&] { return topLevel->GetSize() == wanted; }, 20000);
        }
        pump(300);
        const std::string where = name + " at the " + size + " size";
        // Leaves this function only, without the remaining size; the calling test goes on.
        ASSERT_TRUE(row->IsShownOnScreen()) << where;
        const wxRect rowRect = row->GetRect();
        EXPECT_GE(rowRect.GetLeft(), 0) << where;
        EXPECT_LE(rowRect.GetRight(), row->GetParent()->GetClientSize().x) << where;
        for (wxWindow* part : row->GetChildren()) {
            const wxRect r = part->GetRect();
            // The parts' rectangles count from the row's own corner, the row's from its parent's.
            // GetRight() is the last pixel inside: in a row 200 wide, a part at 150 with width 50
            // ends at 199 and still fits.
            EXPECT_TRUE(r.GetLeft() >= 0 && r.GetRight() < rowRect.width && r.GetTop() >= 0 &&
                        r.GetBottom() < rowRect.height)
                << where << ": a part of the row is cut";
            if (dynamic_cast<wxStaticText*>(part)) EXPECT_GT(r.width, 0) << where << ": no room for the status";
        }
        for (wxWindow* other : row->GetParent()->GetChildren())
            if (other != row && other->IsShown())
                EXPECT_FALSE(other->GetRect().Intersects(rowRect))
                    << where << ": the row overlaps " << other->GetClassInfo()->GetClassName();
        EXPECT_TRUE(savePicture(topLevel, shotsFolder() / (name + "_" + size + ".png"))) << where;
    }
}

// The list runs from bottom to top, so the later place is the higher one. A window missing from
// the list gives false, so false does not prove the opposite order.
bool stackedAbove(unsigned long upper, unsigned long lower) {
    const std::vector<unsigned long> order = clientStacking();
    const auto u = std::find(order.begin(), order.end(), upper);
    const auto l = std::find(order.begin(), order.end(), lower);
    return u != order.end() && l != order.end() && u > l;
}

std::filesystem::path shotsFolder() {
    const char* env = std::getenv("VINTREL_SHOTS");
    return env && *env ? std::filesystem::path(env) : std::filesystem::path("shots");
}

// Owned jointly by the holder and each read inside the probe, so a read that outlasts the holder
// still has valid memory. The two plain fields are set before the state is put in place and not
// changed after; the rest changes across threads and is atomic.
struct HeldReads::State {
    std::function<void(int)> onRead;
    std::thread::id windowThread;
    std::atomic<bool> released{false};
    std::atomic<bool> onWindowThread{false};
    std::atomic<bool> gaveUp{false};
    std::atomic<int> reads{0};
    std::atomic<int> inside{0};
};

namespace {

// The read holder of the moment. The probe the holders set stays in place
// when one goes (a read may have taken it up just then): it finds the holder
// here, and nothing once it has gone.
std::mutex& readHoldMutex() {
    static std::mutex mutex;
    return mutex;
}
// To be used only with readHoldMutex() locked.
std::shared_ptr<HeldReads::State>& currentReadHold() {
    static std::shared_ptr<HeldReads::State> state;
    return state;
}

// Runs on the thread that does the read. The lock covers only the copying of the pointer: kept
// during the wait, it would block other reads and the holder's destructor.
void holdRead() {
    std::shared_ptr<HeldReads::State> state;
    {
        std::lock_guard<std::mutex> lock(readHoldMutex());
        state = currentReadHold();
    }
    if (!state) return;
    ++state->inside;
    if (std::this_thread::get_id() == state->windowThread) state->onWindowThread = true;
    const int n = ++state->reads;
    if (state->onRead) state->onRead(n);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // `released` is looked at first, so a read let go by the test leaves `gaveUp` alone. The
    // minute counts for each read from its own start.
    while (!state->released.load() && !(state->gaveUp = std::chrono::steady_clock::now() > until))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --state->inside;
}

}  // namespace

HeldReads::HeldReads(std::function<void(int)> onRead) : state_(std::make_shared<State>()) {
    state_->onRead = std::move(onRead);
    state_->windowThread = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(readHoldMutex());
        // The state is complete before it is put in place, since a read on a worker may take it up
        // at once.
        currentReadHold() = state_;
    }
    ui::readProbeForTesting() = &holdRead;
}

HeldReads::~HeldReads() {
    // Released before `atEnd` runs, as that may wait for reads which could not finish while held.
    state_->released = true;
    if (atEnd) atEnd();
    // A read whose window has gone is still let go on its worker: the holder
    // goes once it has left the probe.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state_->inside.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> lock(readHoldMutex());
    // A holder made later may have taken the place; it must not be removed by the older one's end.
    if (currentReadHold() == state_) currentReadHold().reset();
}

void HeldReads::hold() { state_->released = false; }
void HeldReads::release() { state_->released = true; }
int HeldReads::reads() const { return state_->reads.load(); }
bool HeldReads::holding() const { return state_->inside.load() > 0; }
bool HeldReads::onWindowThread() const { return state_->onWindowThread.load(); }
bool HeldReads::gaveUp() const { return state_->gaveUp.load(); }

// To be made on the window's thread, which is remembered here to tell jobs that run on it. The
// probe uses the holder itself, not a shared state as HeldReads does, so the destructor has to
// wait for the jobs inside.
HeldJobs::HeldJobs() {
    const std::thread::id windowThread = std::this_thread::get_id();
    ui::ViewTask::jobProbeForTesting() = [this, windowThread](const std::atomic<bool>& cancel) {
        ++inside_;
        ++jobs_;
        if (std::this_thread::get_id() == windowThread) onWindowThread_ = true;
        while (!released_.load() && !cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --inside_;  // the last use of the holder
    };
}

HeldJobs::~HeldJobs() {
    // Set before the wait, so that held jobs leave and a job that begins meanwhile passes without
    // being held.
    released_ = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (inside_.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ui::ViewTask::jobProbeForTesting() = nullptr;
}

}  // namespace guitest

namespace guitest {

// The opener keeps its own share of this record, so the record lasts as long as the opener, even
// past the OpenedFolders object.
struct OpenedFolders::Shared {
    mutable std::mutex mutex;
    std::vector<std::filesystem::path> opened;
};

OpenedFolders::OpenedFolders(bool opens) : shared_(std::make_shared<Shared>()) {
    platform::setFolderOpener([shared = shared_, opens](const std::filesystem::path& folder) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->opened.push_back(folder);
        return opens;
    });
}

OpenedFolders::~OpenedFolders() { platform::setFolderOpener({}); }

// Gives a copy made under the lock, as a worker may add a folder while the test reads the list.
std::vector<std::filesystem::path> OpenedFolders::list() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->opened;
}

struct OpenedPages::Shared {
    mutable std::mutex mutex;
    std::vector<std::string> opened;
};

OpenedPages::OpenedPages(bool opens) : shared_(std::make_shared<Shared>()) {
    platform::setUrlOpener([shared = shared_, opens](const std::string& url) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->opened.push_back(url);
        return opens;
    });
}

OpenedPages::~OpenedPages() { platform::setUrlOpener({}); }

std::vector<std::string> OpenedPages::list() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->opened;
}

// The address is recorded on a worker, so it can come after the click that asked for it. More than
// `n` addresses satisfy the wait too; false means that the time ran out.
bool OpenedPages::waitFor(std::size_t n, int ms) const {
    return pumpUntil([this, n] { return list().size() >= n; }, ms);
}

}  // namespace guitest
