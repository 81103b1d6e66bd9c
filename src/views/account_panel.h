#pragma once
// The Account view: sign-in to the online account through the default
// browser, stopping that wait, and sign-out; it shows whether and as whom the
// user is signed in and tells the main window after every operation.
//
// Every operation (reading the stored sign-in at start, sign-in, sign-out)
// runs as a job of the view's ViewTask through the view's own
// account::Service, one at a time; its result comes back to the GUI thread.
// The GUI thread never waits on the network or the state file, closing the
// window never waits for them either (the service belongs to the operation as
// much as to the view), and no token ever reaches the view: it sees only
// account::Status.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ui/view_task.h"
#include "online/account.h"
#include "online/oidc.h"

namespace nethttp {
class Transport;
}

class AccountPanel : public wxPanel {
public:
    enum class Task { Load, SignIn, SignOut };

    // What an operation ended with.
    struct Done {
        Task task = Task::Load;
        account::Status status;
        std::int32_t outcome = 0;  // account::SignInOutcome of a sign-in; 0 otherwise
    };

    // `stateFile` empty: "account.dat" in the per-user data folder.
    // `keepState` false in the test modes: the browser is never opened, so a
    // sign-in ends at once with "The browser could not be opened.", and the
    // main window gives the AI Repair view no state file. Otherwise a sign-in
    // whose browser cannot be opened shows the page's address, selectable and
    // with a Copy button, and waits for it to be opened by hand.
    AccountPanel(wxWindow* parent, const std::filesystem::path& stateFile, bool keepState);
    ~AccountPanel() override;

    bool keepsState() const { return keepState_; }
    // The sign-in state file this view works on (the AI Repair view's own
    // service reads the same file; the file's lock keeps the two apart).
    const std::filesystem::path& stateFile() const { return stateFile_; }

    // The status after the last finished operation ("not signed in" until
    // the stored sign-in has been read). GUI thread only.
    const account::Status& status() const { return status_; }
    bool isBusy() const { return busy_; }

    // The status listener: called on the GUI thread once after every finished
    // sign-in (successful or not) and sign-out, and after the first reading
    // of the stored sign-in when it found one, with the status the service
    // reports afterwards. One listener; setting another replaces it; an empty
    // function removes it. The main window sets it and passes the news on.
    void setStatusListener(std::function<void(const account::Status&)> listener);

    // Test seam, process-wide: what views made from now on use instead of the
    // HTTPS transport, the sign-in configuration and the browser (xdg-open).
    // nullopt puts the program's own back.
    struct TestServices {
        std::function<std::unique_ptr<nethttp::Transport>()> transport;
        oidc::Config config;
        std::function<bool(const std::string& url)> browser;
    };
    static void setTestServices(std::optional<TestServices> services);

    // The button handlers, public for the test modes' keyboard-free use.
    void onSignIn(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);
    void onSignOut(wxCommandEvent& event);

private:
    // The transport, the state file and the service: shared by the view and
    // its running operation, which uses them one at a time.
    struct Backend;
    // Tells the view of the sign-in page's address while the view is there.
    struct AddressGuard {
        AccountPanel* view = nullptr;
    };

    void run(Task task);
    void onDone(const Done& done);
    void showStatus(const account::Status& status);
    void updateButtons();
    void setMessage(const wxString& text);
    void notifyStatus();
    // Shows the sign-in page's address to open by hand (empty: hides it).
    void showAddress(const wxString& address);
    void onCopyAddress(wxCommandEvent& event);

    std::filesystem::path stateFile_;
    bool keepState_;
    std::shared_ptr<Backend> backend_;
    std::function<bool(const std::string& url)> browser_;
    account::Status status_;
    bool busy_ = false;
    bool signInRunning_ = false;
    bool cancelPressed_ = false;
    // Cancel: the running sign-in stops waiting for the browser.
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<AddressGuard> addressGuard_ = std::make_shared<AddressGuard>();
    std::unique_ptr<ui::ViewTask> task_;
    std::function<void(const account::Status&)> listener_;

    wxStaticText* title_ = nullptr;
    wxButton* signInButton_ = nullptr;
    wxButton* cancelButton_ = nullptr;
    wxButton* signOutButton_ = nullptr;
    wxStaticText* message_ = nullptr;
    wxPanel* addressPanel_ = nullptr;
    wxTextCtrl* address_ = nullptr;
    wxButton* copyButton_ = nullptr;
};
