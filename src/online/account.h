#pragma once
// The user's sign-in to the online services.
//
// `account::Service` runs the browser sign-in, keeps the signed-in identity
// and the refresh token in the state file "account.dat" (protected for the
// current user), hands the AI Repair service's access token out, refreshing it
// with the stored refresh token when needed, and signs the user out.
//
// Several services work on one state file at a time, in one process and in
// several: every change is a read-modify-write under the exclusive lock file
// "account.dat.lock", and a generation counter decides which copy is the newer.
// A service runs one operation at a time; it has no lock of its own.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "online/oidc.h"
#include "platform/filelock.h"

namespace nethttp {
class Transport;
}

namespace account {

// What the views show: 0 not signed in, 1 signed in, as whom.
struct Status {
    std::int32_t state = 0;
    std::string displayName;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t nowSeconds() = 0;        // wall clock, seconds since 1970 (UTC)
    virtual std::int64_t monotonicSeconds() = 0;  // seconds since the system started
};

class SystemClock : public Clock {
public:
    std::int64_t nowSeconds() override;
    std::int64_t monotonicSeconds() override;
};

struct State {
    std::string subject;
    std::string displayName;
    std::string refreshToken;
    std::int64_t generation = 0;
};

class StateFile {
public:
    explicit StateFile(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }
    bool load(State& out) const;
    bool save(const State& state) const;

private:
    std::filesystem::path path_;
};

enum SignInOutcome : std::int32_t {
    signedIn = 0,
    notCompleted = 1,
    browserFailed = 2,
    refused = 3,
    notVerified = 4,
    unreachable = 5,
    notStarted = 6,
};

enum AiTokenResult : std::int32_t {
    tokenGiven = 0,
    notSignedIn = 1,
    scopeRefused = 2,
    serviceUnreachable = 3,
    answerUnreadable = 4,
    accountBusy = 5,
};

// The lock file beside the state file, held for one locked operation; none
// when it was not obtained within `waitMs` (tried every 20 ms).
std::optional<platform::FileLock> lockStateFile(const std::filesystem::path& stateFile, std::uint32_t waitMs);

// Overwrites a secret's bytes with zeros, then empties it.
void wipe(std::string& secret);

class Service {
public:
    struct PageTexts {
        std::string successTitle;
        std::string successText;
        std::string failureTitle;
        std::string failureText;
    };
    using BrowserOpener = std::function<bool(const std::string& url)>;

    Service(nethttp::Transport& transport, StateFile& file, Clock& clock, oidc::Config config);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    Status start();
    SignInOutcome signIn(const BrowserOpener& opener, const PageTexts& texts, const std::atomic<bool>* cancel);
    void signOut();
    AiTokenResult aiAccessToken(std::string& token, bool forceRefresh);
    Status status() const { return status_; }

    bool updateState(const std::function<void()>& change, bool* lockFailed);
    void storeSignedInSubject(const oidc::Identity& identity, const oidc::TokenSet& tokens);
    void mergeLoadedState(State& loaded);
    void clearSession();
    void clearAiToken();

    // For tests and the views: the sign-in data as held in memory.
    const State& memory() const { return state_; }

private:
    nethttp::Transport& transport_;
    StateFile& file_;
    Clock& clock_;
    oidc::Config config_;
    State state_;
    Status status_;
    std::string aiToken_;
    std::int64_t aiTokenExpiry_ = 0;
};

}  // namespace account

// The state file: the one given for this run (test modes), otherwise
// "account.dat" in the per-user data folder.
std::filesystem::path accountFilePath();
// Gives the state file for this run; an empty path goes back to the default.
void setAccountFilePath(const std::filesystem::path& path);
