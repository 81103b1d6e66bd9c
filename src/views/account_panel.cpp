/*
 * Shows whether the user is signed in and runs three operations, reading the stored sign-in,
 * signing in and signing out, one at a time through run(). run() sets the busy state and hands a
 * ViewTask an operation that works on the shared Backend and not on the panel; its result comes
 * back to onDone() on the GUI thread, which updates the view and tells the listener. The opener
 * that a sign-in calls on the worker reaches the panel through addressGuard_, which the destructor
 * clears. So an operation left behind by a closed window ends without touching the panel.
 */
#include "views/account_panel.h"

#include <mutex>

#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/wrapsizer.h>

#include "online/nethttp.h"
#include "platform/openurl.h"
#include "ui/job_read.h"
#include "ui/control_helpers.h"
#include "ui/read_only_field.h"
#include "ui/mnemonics.h"
#include "views/diagnose_texts.h"

using diagview::tr;

// Held by shared_ptr by the panel and by each operation, so it lives until the last of them lets
// go. The service is built from transport, file and clock and is declared after them, so it is
// destroyed before them.
struct AccountPanel::Backend {
    explicit Backend(const std::filesystem::path& stateFile) : file(stateFile) {}
    std::unique_ptr<nethttp::Transport> transport;
    account::SystemClock clock;
    account::StateFile file;
    std::unique_ptr<account::Service> service;
    // One operation at a time: one left behind by a closed window or a
    // cancelled wait ends before the next begins.
    std::mutex mutex;
};

namespace {

std::mutex& servicesMutex() {
    static std::mutex m;
    return m;
}
std::optional<AccountPanel::TestServices>& testServices() {
    static std::optional<AccountPanel::TestServices> s;
    return s;
}

std::filesystem::path stateFileFor(const std::filesystem::path& given) {
    return given.empty() ? accountFilePath() : given;
}

}  // namespace

void AccountPanel::setTestServices(std::optional<TestServices> services) {
    // Panels already built keep the services they took; the change reaches those built afterwards.
    std::lock_guard<std::mutex> lock(servicesMutex());
    testServices() = std::move(services);
}

AccountPanel::AccountPanel(wxWindow* parent, const std::filesystem::path& stateFile, bool keepState)
    : wxPanel(parent, wxID_ANY),
      stateFile_(stateFileFor(stateFile)),
      keepState_(keepState),
      backend_(std::make_shared<Backend>(stateFile_)) {
    oidc::Config config;
    {
        std::lock_guard<std::mutex> lock(servicesMutex());
        if (testServices()) {
            backend_->transport = testServices()->transport ? testServices()->transport() : nullptr;
            config = testServices()->config;
            browser_ = testServices()->browser;
        }
    }
    if (!backend_->transport) backend_->transport = std::make_unique<nethttp::WinHttpTransport>();
    // Called on the worker: an opener that gives up at once (no browser to
    // hand the address to) counts as not opened, and the address is shown.
    if (!browser_) browser_ = [](const std::string& url) { return platform::openUrl(url, 1500); };
    // Made after the defaults are filled in: it dereferences the transport, which must not be null
    // here.
    backend_->service =
        std::make_unique<account::Service>(*backend_->transport, backend_->file, backend_->clock, config);
    addressGuard_->view = this;
    // No row: the view says what runs in its own line, beside its own Cancel.
    task_ = std::make_unique<ui::ViewTask>(this, nullptr);

    auto D = [this](int n) { return FromDIP(n); };
    auto* column = new wxBoxSizer(wxVERTICAL);
    title_ = new wxStaticText(this, wxID_ANY, tr("Not signed in"));
    title_->SetFont(GetFont().Bold());
    column->Add(title_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(10));

    auto* buttons = new wxWrapSizer(wxHORIZONTAL, wxREMOVE_LEADING_SPACES);
    signInButton_ = new wxButton(this, wxID_ANY, tr("Sign in..."));
    signInButton_->SetToolTip(tr("Opens the sign-in page in your browser. The program never sees your password."));
    cancelButton_ = new wxButton(this, wxID_ANY, tr("Cancel"));
    cancelButton_->SetToolTip(tr("Stops waiting for the sign-in in the browser."));
    signOutButton_ = new wxButton(this, wxID_ANY, tr("Sign out"));
    for (wxButton* b : {signInButton_, cancelButton_, signOutButton_}) buttons->Add(b, 0, wxRIGHT | wxBOTTOM, D(8));
    column->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(10));

    message_ = new wxStaticText(this, wxID_ANY, wxString());
    column->Add(message_, 0, wxEXPAND | wxLEFT | wxRIGHT, D(10));
    message_->Hide();

    addressPanel_ = new wxPanel(this, wxID_ANY);
    auto* addressColumn = new wxBoxSizer(wxVERTICAL);
    addressColumn->Add(new wxStaticText(addressPanel_, wxID_ANY,
                                        tr("The browser could not be opened. Open this address in a browser to sign "
                                           "in:")),
                       0, wxBOTTOM, D(6));
    auto* addressRow = new wxBoxSizer(wxHORIZONTAL);
    address_ = new ui::ReadOnlyField(addressPanel_);
    address_->SetName(tr("Sign-in address"));
    copyButton_ = new wxButton(addressPanel_, wxID_ANY, tr("Copy"));
    copyButton_->SetToolTip(tr("Copies the address to the clipboard."));
    addressRow->Add(address_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(8));
    addressRow->Add(copyButton_, 0, wxALIGN_CENTER_VERTICAL);
    addressColumn->Add(addressRow, 0, wxEXPAND);
    addressPanel_->SetSizer(addressColumn);
    column->Add(addressPanel_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(10));
    addressPanel_->Hide();
    SetSizer(column);
    copyButton_->Bind(wxEVT_BUTTON, &AccountPanel::onCopyAddress, this);

    signInButton_->Bind(wxEVT_BUTTON, &AccountPanel::onSignIn, this);
    cancelButton_->Bind(wxEVT_BUTTON, &AccountPanel::onCancel, this);
    // Esc outside a sign-in has no effect: onCancel() ignores it then.
    ui::cancelOnEscape(this, cancelButton_);
    signOutButton_->Bind(wxEVT_BUTTON, &AccountPanel::onSignOut, this);

    showStatus(status_);
    ui::assignMnemonics(this);
    // The stored sign-in is read as a job like every other operation.
    run(Task::Load);
}

AccountPanel::~AccountPanel() {
    // A waiting sign-in ends at the cancel flag. The window does not wait for
    // it, nor for the network: the operation owns the service it runs on.
    addressGuard_->view = nullptr;
    // Both flags go up before reset() joins the worker: this one ends a sign-in's wait, the next
    // lets the job stop waiting for its operation. The other way round, the join could last as
    // long as the sign-in.
    cancel_->store(true);
    task_->cancel();
    task_.reset();
    listener_ = nullptr;
}

void AccountPanel::setStatusListener(std::function<void(const account::Status&)> listener) {
    listener_ = std::move(listener);
}

void AccountPanel::onSignIn(wxCommandEvent&) { run(Task::SignIn); }

void AccountPanel::onSignOut(wxCommandEvent&) {
    // No question while an operation runs; run() tests again, as one may have started while the
    // box was open.
    if (busy_) return;
    wxMessageDialog ask(this, tr("Sign out from this computer?\n\nYour snapshots, mods and settings stay as they are."),
                        tr("Sign out"), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    const int answer = ask.ShowModal();
    if (answer == wxID_YES) run(Task::SignOut);
}

void AccountPanel::onCancel(wxCommandEvent&) {
    if (!signInRunning_ || cancelPressed_) return;
    cancelPressed_ = true;
    // Raises the operation's flag and not the ViewTask's: the job keeps waiting, so the outcome
    // still arrives in onDone() and the busy state ends there.
    cancel_->store(true);
    updateButtons();
}

void AccountPanel::run(Task task) {
    // busy_ is the panel's own state and task_->busy() the job's; a call during either is dropped
    // without a message.
    if (busy_ || task_->busy()) return;
    busy_ = true;
    // A fresh flag: a sign-in left behind keeps its own, raised.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    signInRunning_ = task == Task::SignIn;
    cancelPressed_ = false;
    if (task == Task::SignIn)
        setMessage(tr("Waiting for the sign-in in your browser..."));
    else if (task == Task::SignOut)
        setMessage(tr("Signing out..."));
    updateButtons();

    // Without keepState the opener below reports failure at once, with no browser opened and no
    // address shown.
    const bool mayOpenBrowser = keepState_;
    const account::Service::PageTexts texts{
        tr("Signed in").utf8_string(), tr("You can close this tab and return to Vintrel.").utf8_string(),
        tr("Not signed in").utf8_string(),
        tr("The sign-in could not be completed. Return to Vintrel and try again.").utf8_string()};
    std::shared_ptr<Backend> backend = backend_;
    std::shared_ptr<std::atomic<bool>> cancel = cancel_;
    std::shared_ptr<AddressGuard> guard = addressGuard_;
    // Copied to a local so that the operation does not capture this: the panel may be destroyed
    // while it runs.
    const auto browser = browser_;
    // The operation runs on a worker of its own that owns what it uses: the
    // job waits for it, and leaves it behind only when the window closes.
    auto operation = [task, mayOpenBrowser, texts, backend, cancel, guard, browser](const std::atomic<bool>&) {
        // Held through the status read at the end, so that the status belongs to this operation
        // and not to a following one.
        std::lock_guard<std::mutex> lock(backend->mutex);
        Done done;
        done.task = task;
        switch (task) {
            case Task::Load:
                backend->service->start();
                break;
            case Task::SignIn: {
                // No browser: the view shows the address to open by hand, and
                // the sign-in waits for it as for a browser.
                auto opener = [mayOpenBrowser, browser, guard](const std::string& url) {
                    if (!mayOpenBrowser) return false;
                    if (browser && browser(url)) return true;
                    ui::postToGuiThread([guard, address = wxString::FromUTF8(url)] {
                        // The panel may have closed, or the sign-in ended, between the post and
                        // this call; an address shown then would have no sign-in waiting for it.
                        if (guard->view && guard->view->signInRunning_) guard->view->showAddress(address);
                    });
                    return true;
                };
                // Cancel and the window's close raise the flag.
                done.outcome = backend->service->signIn(opener, texts, cancel.get());
                break;
            }
            case Task::SignOut:
                backend->service->signOut();
                break;
        }
        done.status = backend->service->status();
        return done;
    };
    const bool started = task_->start<std::optional<Done>>(
        wxString(),
        [operation](ui::ViewTask::Job& job) { return ui::readOrAbandon<Done>(job.cancel, operation); },
        [this](std::optional<Done> done) {
            // Empty when the operation was left behind: there is no result to show.
            if (done) onDone(*done);
        },
        [this, task](const std::string&) {
            // The view stays as it was.
            busy_ = false;
            // The flags fall before updateButtons(), which works the buttons out from them. This
            // callback also runs when no worker could be made, before start() has returned.
            signInRunning_ = false;
            setMessage(task == Task::SignIn ? tr("The sign-in could not be started.") : wxString());
            showAddress(wxString());
            updateButtons();
        });
    // A refused start calls neither callback, so the state raised above is taken back here.
    if (!started) {
        busy_ = false;
        signInRunning_ = false;
        setMessage(tr("The sign-in could not be started."));
        updateButtons();
    }
}

void AccountPanel::onDone(const Done& done) {
    // The flags fall before showStatus() so that the buttons are worked out for an idle panel.
    // cancelPressed_ is left as it is: the quiet test below needs it, and run() clears it for the
    // next operation.
    busy_ = false;
    signInRunning_ = false;
    setMessage(wxString());
    showAddress(wxString());
    status_ = done.status;
    showStatus(status_);
    // The first reading of the stored sign-in tells the listener only when it
    // found one: before it the view was "not signed in" already.
    if (done.task != Task::Load || status_.state != 0) notifyStatus();
    if (done.task == Task::SignIn) {
        // The global showStatus() takes a text and is called with ::, as the member of that name
        // takes a Status and would hide it.
        const wxString text = diagview::signInResultText(done.outcome);
        ::showStatus(text);
        // No box for success or for a sign-in the user ended with Cancel; notCompleted without a
        // press still gets one.
        const bool quiet = done.outcome == account::signedIn ||
                           (done.outcome == account::notCompleted && cancelPressed_);
        if (!quiet) {
            wxMessageDialog box(this, text, tr("Sign in"), wxOK | wxICON_WARNING);
            // Comes last, so that the title, the buttons and the listener are up to date while the
            // box is open.
            box.ShowModal();
        }
    } else if (done.task == Task::SignOut) {
        ::showStatus(tr("Signed out."));
    }
}

void AccountPanel::showStatus(const account::Status& status) {
    title_->SetLabel(diagview::accountTitle(status));
    updateButtons();
}

void AccountPanel::updateButtons() {
    // Any state other than 0 counts as signed in.
    const diagview::AccountButtons b =
        diagview::accountButtons(status_.state != 0, busy_, signInRunning_, cancelPressed_);
    signInButton_->Show(b.signInShown);
    signInButton_->Enable(b.signInEnabled);
    cancelButton_->Show(b.cancelShown);
    cancelButton_->Enable(b.cancelEnabled);
    signOutButton_->Show(b.signOutShown);
    signOutButton_->Enable(b.signOutEnabled);
    Layout();
}

void AccountPanel::setMessage(const wxString& text) {
    message_->SetLabel(text);
    message_->Show(!text.empty());
    Layout();
}

void AccountPanel::notifyStatus() {
    if (listener_) listener_(status_);
}

void AccountPanel::showAddress(const wxString& address) {
    // An empty address means hide; with the panel hidden already there is nothing to lay out.
    if (address.empty() && !addressPanel_->IsShown()) return;
    address_->ChangeValue(address);
    addressPanel_->Show(!address.empty());
    if (!address.empty()) {
        setMessage(tr("Waiting for the sign-in..."));
        // Focus and selection let the user copy the address at once from the keyboard.
        address_->SetFocus();
        address_->SelectAll();
    }
    ui::assignMnemonics(this);
    Layout();
}

void AccountPanel::onCopyAddress(wxCommandEvent&) {
    ::showStatus(ui::copyToClipboard(address_->GetValue()) ? tr("The address was copied.")
                                                           : tr("The address could not be copied. Select it and copy it."));
}
