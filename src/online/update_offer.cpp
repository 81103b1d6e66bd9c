#include "online/update_offer.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "foundation/message.h"
#include "platform/userdirs.h"

namespace update {

// What the download's worker shares with the posted calls on the GUI thread.
struct DownloadRun {
    std::atomic<bool> cancel{false};
    Download result;  // written on the worker before finishUpdate is posted
    VerifyResult verified;
};

namespace {

// The longest time the progress dialog goes without a post while pieces come.
constexpr std::chrono::milliseconds kProgressEvery{100};

constexpr const char* kCheckTitle = "Check for updates";
constexpr const char* kInstallTitle = "Install update";
constexpr const char* kLatest = "Vintrel %s is the latest version.";
constexpr const char* kItemLabel = "Install update %s...";
constexpr const char* kAvailable = "Vintrel %s is available: Help > Install update.";
constexpr const char* kQuestion =
    "Vintrel %s is available (you have %s).\n\nDownload and install it now? The program closes when the "
    "installation starts.";
constexpr const char* kDownloading = "Downloading Vintrel %s...";
constexpr const char* kNothingInstalled = "Nothing was installed.";
constexpr const char* kStarted = "The installation of the update has started.";
constexpr const char* kUnverifiable =
    "Vintrel %s is available. Updates cannot be verified in this build, so nothing is downloaded.";

std::string failureText(const std::string& error) { return error + "\n\n" + trUtf8(kNothingInstalled); }

}  // namespace

UpdateOffer::UpdateOffer(OfferWindow& window, UpdateSettings& settings, OfferSetup setup)
    : window_(window), settings_(settings), setup_(std::move(setup)) {
    if (setup_.downloadFolder.empty()) setup_.downloadFolder = platform::dataFolderPath() / "updates";
}

std::unique_ptr<nethttp::Transport> UpdateOffer::transport() const {
    if (setup_.makeTransport) return setup_.makeTransport();
    return std::make_unique<nethttp::WinHttpTransport>();
}

std::int64_t UpdateOffer::now() const {
    return setup_.now ? setup_.now() : static_cast<std::int64_t>(std::time(nullptr));
}

void UpdateOffer::checkForUpdates(bool interactive) {
    if (!setup_.enabled) return;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        known = !state_->release.version.empty();
    }
    if (known) {
        if (interactive) offerUpdate();
        return;
    }
    const std::int64_t current = now();
    if (!interactive) {
        const std::int64_t last = settings_.readInt64(kLastCheckKey, 0);
        if (last > 0 && last <= current && current - last < kCheckThrottleSeconds) return;
    }
    // Written before the request, so a failed check also counts.
    settings_.writeText(kLastCheckKey, std::to_string(current));
    if (!interactive) {
        window_.startBackground([this] { checkForUpdatesInBackground(); });
        return;
    }
    // The request runs on the window's worker; the answer comes back to the
    // GUI thread, which stays free meanwhile (busy cursor until then).
    window_.setBusy(true);
    window_.startBackground([this] {
        CheckResult result;
        {
            auto t = transport();
            result = check(*t, setup_.runningVersion, setup_.feed, setup_.config);
        }
        window_.postToGui([this, result] { showCheckResult(result); });
    });
}

void UpdateOffer::showCheckResult(const CheckResult& result) {
    window_.setBusy(false);
    if (result.status == 2) {
        window_.showMessage(trUtf8(kCheckTitle), result.error, MessageIcon::warning);
    } else if (result.status == 1) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->release = result.release;
        }
        offerUpdate();
    } else {
        window_.showMessage(trUtf8(kCheckTitle), fillText(kLatest, setup_.runningVersion), MessageIcon::information);
    }
}

void UpdateOffer::checkForUpdatesInBackground() {
    CheckResult result;
    {
        auto t = transport();
        result = check(*t, setup_.runningVersion, setup_.feed, setup_.config);
    }
    if (result.status != 1) return;
    const std::shared_ptr<UpdateState> state = state_;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->release = result.release;
    }
    const std::string version = result.release.version;
    window_.postToGui([this, version] { showUpdateAvailable(version); });
}

void UpdateOffer::showUpdateAvailable(const std::string& version) {
    window_.setUpdateItemLabel(fillText(kItemLabel, version));
    window_.showStatus(fillText(kAvailable, version));
}

void UpdateOffer::offerUpdate() {
    if (!setup_.enabled) return;
    Release release;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        release = state_->release;
    }
    if (release.version.empty()) return;
    if (downloadCancel_) return;  // a download is under way
    const std::string title = trUtf8(kInstallTitle);
    // Without a trusted root no installer can pass the verification: say so
    // rather than download what could never be installed.
    if (setup_.config.trustedRootPem.empty()) {
        window_.showMessage(title, fillText(kUnverifiable, release.version), MessageIcon::information);
        return;
    }
    if (const std::string guard = window_.snapshotTaskGuard(); !guard.empty()) {
        window_.showMessage(title, guard, MessageIcon::information);
        return;
    }
    std::string question = fillText(kQuestion, release.version);
    if (const auto at = question.find("%s"); at != std::string::npos) question.replace(at, 2, setup_.runningVersion);
    if (!window_.askYesNo(title, question)) return;

    // The download and the check of what came run on the window's worker,
    // one after the other; the worker shows the bytes in the progress dialog
    // through posted calls, and its Cancel stops the download at its next
    // piece. The GUI thread never waits for either.
    auto run = std::make_shared<DownloadRun>();
    downloadCancel_ = std::shared_ptr<std::atomic<bool>>(run, &run->cancel);
    progress_ = window_.openProgress(title, fillText(kDownloading, release.version), 1000);
    window_.startBackground([this, run, release] {
        std::unique_ptr<nethttp::Transport> t = transport();
        // The download's own progress calls post the dialog's value from this
        // worker: on each new per-mille step, and at least every
        // kProgressEvery while pieces come without one, so that the dialog's
        // Cancel is seen at the next piece of a slow download too.
        int shown = -1;
        auto shownAt = std::chrono::steady_clock::now();
        const auto post = [&](std::uint64_t done, std::uint64_t) {
            const int value =
                static_cast<int>(std::min<std::uint64_t>(release.bytes ? done * 1000 / release.bytes : 0, 999));
            const auto now = std::chrono::steady_clock::now();
            if (value == shown && now - shownAt < kProgressEvery) return;
            shown = value;
            shownAt = now;
            window_.postToGui([this, run, value] {
                if (progress_ && !progress_->update(value)) run->cancel.store(true);
            });
        };
        run->result = download(*t, release, setup_.downloadFolder, &run->cancel, post, setup_.config);
        const bool downloaded = run->result.ok;
        window_.postToGui([this, downloaded] {
            progress_.reset();
            if (downloaded) window_.setBusy(true);
        });
        if (downloaded) run->verified = verify(run->result.file, release, setup_.runningVersion, setup_.config);
        window_.postToGui([this, run] { finishUpdate(*run); });
    });
}

void UpdateOffer::cancelDownload() {
    if (downloadCancel_) downloadCancel_->store(true);
}

void UpdateOffer::finishUpdate(DownloadRun& run) {
    downloadCancel_.reset();
    const std::string title = trUtf8(kInstallTitle);
    const Download& downloaded = run.result;
    if (!downloaded.ok) {
        window_.showMessage(title, downloaded.error, MessageIcon::warning);
        return;
    }
    window_.setBusy(false);
    VerifyResult& verified = run.verified;
    if (!verified.handle) {
        window_.showMessage(title, failureText(verified.error), MessageIcon::warning);
        return;
    }
    if (const std::string guard = window_.snapshotTaskGuard(); !guard.empty()) {
        window_.showMessage(title, guard, MessageIcon::information);
        return;
    }
    const StartResult started = startInstaller(verified, setup_.config);
    if (!started.ok) {
        window_.showMessage(title, failureText(started.error), MessageIcon::warning);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->installerPath = verified.file;
        state_->installerHandle = verified.handle;
    }
    window_.showStatus(trUtf8(kStarted));
    window_.closeWindow();
}

}  // namespace update
