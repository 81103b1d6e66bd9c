#pragma once
// The main window's side of the program update, without the window: when to
// check the release feed (in the background at most once per 86400 seconds,
// or when the user asks), what is kept of a newer release (`UpdateState`),
// and the offer itself: the question, the download on the window's worker
// behind a progress dialog with Cancel, the verification, the guard against
// running snapshot work, the start of the installer and the closing of the
// window. The window implements `OfferWindow` (dialogs, status bar, the Help
// item's label, busy cursor, its background task and posted calls); the
// settings store implements `UpdateSettings`.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/version.h"
#include "online/nethttp.h"
#include "online/update.h"

namespace update {

// The program's own version, as the update compares it.
inline constexpr const char* kProgramVersion = VINTREL_VERSION;
// The least time between two background checks.
inline constexpr std::int64_t kCheckThrottleSeconds = 86400;
// The settings key of the last check's time (seconds since 1970 UTC).
inline constexpr const char* kLastCheckKey = "UpdateLastCheck";

// Shared between the window and its worker; the mutex is held only while the
// fields are read or written, never across a dialog, a request or a wait.
struct UpdateState {
    std::mutex mutex;
    Release release;  // an empty version: none known
    std::filesystem::path installerPath;
    std::shared_ptr<VerifiedFile> installerHandle;  // kept until the window goes
};

// The settings store, as far as the update check uses it.
class UpdateSettings {
public:
    virtual ~UpdateSettings() = default;
    // The key's value as a 64-bit integer, or `fallback` when missing or unreadable.
    virtual std::int64_t readInt64(const std::string& key, std::int64_t fallback) = 0;
    virtual void writeText(const std::string& key, const std::string& value) = 0;
};

// A modal progress dialog with a Cancel button, hidden when destroyed.
class OfferProgress {
public:
    virtual ~OfferProgress() = default;
    // Shows `value` of the dialog's range; false once Cancel was pressed.
    virtual bool update(int value) = 0;
};

enum class MessageIcon { information, warning };

// What the offer asks of the main window. All calls come on the GUI thread,
// except postToGui, which the background check calls from its worker.
class OfferWindow {
public:
    virtual ~OfferWindow() = default;
    // A Yes/No question with the question icon; true for Yes.
    virtual bool askYesNo(const std::string& title, const std::string& text) = 0;
    // A message with an OK button.
    virtual void showMessage(const std::string& title, const std::string& text, MessageIcon icon) = 0;
    virtual std::unique_ptr<OfferProgress> openProgress(const std::string& title, const std::string& message,
                                                        int range) = 0;
    // Why a change must wait (a snapshot task, a snapshot being taken, a task
    // in the game folder), or "".
    virtual std::string snapshotTaskGuard() = 0;
    // Closes the window without forcing.
    virtual void closeWindow() = 0;
    virtual void showStatus(const std::string& text) = 0;
    // The Help menu's update item.
    virtual void setUpdateItemLabel(const std::string& label) = 0;
    virtual void setBusy(bool busy) = 0;
    // Starts the task on the window's background worker.
    virtual void startBackground(std::function<void()> task) = 0;
    // Runs the call on the GUI thread after the current event.
    virtual void postToGui(std::function<void()> call) = 0;
};

struct OfferSetup {
    bool enabled = true;  // false in the test modes: every entry point does nothing
    std::string runningVersion = kProgramVersion;
    std::string feed = feedUrl();
    std::filesystem::path downloadFolder;  // "" : "updates" in the per-user data folder
    Config config = Config::builtIn();
    std::function<std::unique_ptr<nethttp::Transport>()> makeTransport;  // empty: the HTTPS transport
    std::function<std::int64_t()> now;                                   // empty: the system clock
};

struct DownloadRun;

class UpdateOffer {
public:
    UpdateOffer(OfferWindow& window, UpdateSettings& settings, OfferSetup setup = {});

    // The entry point: false from the start-up follow-up, true from the Help
    // menu. Either way the request runs on the window's worker, never on the
    // GUI thread.
    void checkForUpdates(bool interactive);
    // The body of the background check (runs on the window's worker).
    void checkForUpdatesInBackground();
    // After a background check found a release (GUI thread).
    void showUpdateAvailable(const std::string& version);
    // Asks, then downloads and verifies on the window's worker (the progress
    // dialog shows the bytes, and its Cancel stops the download), then starts
    // the installer on the GUI thread. A build without a trusted root
    // (`Config::trustedRootPem`) only says that a release is there and that
    // nothing is downloaded.
    void offerUpdate();
    // Stops a download under way (the window is closing): its worker then
    // ends at the download's next piece.
    void cancelDownload();

    const std::shared_ptr<UpdateState>& state() const { return state_; }

private:
    // The interactive check's answer, on the GUI thread.
    void showCheckResult(const CheckResult& result);
    // After the download and its check (GUI thread): the result, or the start of the installer.
    void finishUpdate(DownloadRun& run);
    std::unique_ptr<nethttp::Transport> transport() const;
    std::int64_t now() const;

    OfferWindow& window_;
    UpdateSettings& settings_;
    OfferSetup setup_;
    std::shared_ptr<UpdateState> state_ = std::make_shared<UpdateState>();
    // The download under way: its progress dialog (GUI thread only) and its Cancel.
    std::unique_ptr<OfferProgress> progress_;
    std::shared_ptr<std::atomic<bool>> downloadCancel_;
};

}  // namespace update
