/*
 * Keeps a user signed in across runs: the state is held in memory, mirrored in an encrypted JSON
 * file and exchanged for short-lived access tokens. Sign-in, sign-out and token renewal take the
 * lock file, load the file, merge it if its generation is higher, apply their change and save.
 * Each stored change raises the generation by one, which is how another service on the same file
 * learns that its copy is old. The access token and its expiry stay in memory and are never
 * written. Secrets are zeroed before their strings are dropped.
 */
#include "online/account.h"

#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/crypto.h"
#include "online/aiapi.h"
#include "online/nethttp.h"
#include "platform/boottime.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/jsontext.h"
#include "platform/userdirs.h"
#include "platform/crypto.h"

namespace account {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kStateFileCap = 1048576;

// Guards the upper end only, so b must not be a large negative number. A generation already at the
// maximum stays there instead of overflowing, which would be undefined behaviour.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

}  // namespace

void wipe(std::string& secret) {
    if (!secret.empty()) platform::secureZero(secret.data(), secret.size());
    secret.clear();
}

std::int64_t SystemClock::nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Whole seconds, rounded down: 1999 ms gives 1. Token expiry is measured on this clock, so setting
// the wall clock does not lengthen or shorten a token's life.
std::int64_t SystemClock::monotonicSeconds() { return static_cast<std::int64_t>(platform::bootTimeMs() / 1000); }

// Gives true only for a complete, well-formed state; on every failure `out` is left as it was, so
// callers can go on with what they hold.
bool StateFile::load(State& out) const {
    std::string blob;
    int err = 0;
    // A blob of exactly 1048576 bytes is accepted and one of 1048577 is refused; asking for one
    // byte more than the cap lets an oversized file be told from a full one.
    if (!platform::readSmallFile(path_, blob, kStateFileCap + 1, err) || blob.empty() || blob.size() > kStateFileCap)
        return false;
    std::string plain;
    if (!unprotectForUser(blob, plain)) return false;
    Json value;
    const bool parsed = platform::parseJsonLimited(plain, value);
    wipe(plain);
    if (!parsed || !value.is_object()) return false;

    const auto version = value.find("version");
    if (version == value.end()) return false;  // a missing version counts as 0
    if (!version->is_number() || version->get<double>() != 1.0) return false;
    State read;
    // All three strings must be present, though they may be empty: a signed-out state is stored
    // with empty values and still loads, carrying its generation.
    for (auto [key, slot] : {std::pair<const char*, std::string*>{"subject", &read.subject},
                             {"displayName", &read.displayName},
                             {"refreshToken", &read.refreshToken}}) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return false;
        *slot = it->get<std::string>();
    }
    // The generation may be missing and then stays 0, but one that is present and unreadable
    // rejects the whole file.
    const auto generation = value.find("generation");
    if (generation != value.end() && !aiapi::readCount(*generation, read.generation)) return false;
    // `read` has its own copy by now, so the JSON tree's copy of the token is zeroed before the
    // tree is freed.
    if (!value["refreshToken"].is_null()) {
        std::string& inJson = value["refreshToken"].get_ref<std::string&>();
        platform::secureZero(inJson.data(), inJson.size());
    }
    out = std::move(read);
    return true;
}

// The caller holds the lock file, as the methods of Service do; nothing in here takes it.
bool StateFile::save(const State& state) const {
    Json value = Json::object();
    value["displayName"] = state.displayName;
    value["generation"] = state.generation;
    value["refreshToken"] = state.refreshToken;
    value["subject"] = state.subject;
    value["version"] = 1;
    std::string plain;
    try {
        // Strict handling throws on text that is not valid UTF-8, so such a state fails to save
        // rather than being stored altered.
        plain = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (...) {
        return false;
    }
    platform::secureZero(value["refreshToken"].get_ref<std::string&>().data(), state.refreshToken.size());
    std::string blob;
    const bool protectedOk = protectForUser(plain, blob);
    wipe(plain);
    if (!protectedOk) return false;
    if (blob.size() >= (std::uint64_t{1} << 32)) return false;
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    platform::DurableWriteOptions options;
    options.mode = 0600;
    // The side file sits beside the target under its full name plus a suffix: "account.dat" gives
    // "account.dat.new".
    options.sideName = path_.filename().string() + ".new";
    // The write returns an error value that tests true on failure, hence the negation.
    return !platform::writeFileDurably(path_, blob, options);
}

std::optional<platform::FileLock> lockStateFile(const std::filesystem::path& stateFile, std::uint32_t waitMs) {
    std::filesystem::path name = stateFile;
    name += ".lock";
    std::error_code ignored;
    // On a first run the folder does not exist yet, and the lock file could not be created in it.
    std::filesystem::create_directories(name.parent_path(), ignored);
    const std::uint64_t start = platform::bootTimeMs();
    for (;;) {
        std::error_code ec;
        platform::FileLock lock = platform::FileLock::tryAcquire(name, ec, 0600);
        if (lock.held()) return lock;
        // Values 32 and 5 are treated as "held by someone else" and retried; any other error gives
        // up at once. The deadline is checked after an attempt, so a wait of 0 still tries once.
        if ((ec.value() != 32 && ec.value() != 5) || platform::bootTimeMs() >= start + waitMs) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Service::Service(nethttp::Transport& transport, StateFile& file, Clock& clock, oidc::Config config)
    : transport_(transport), file_(file), clock_(clock), config_(std::move(config)) {}

Service::~Service() {
    wipe(state_.refreshToken);
    wipe(aiToken_);
}

void Service::clearAiToken() {
    wipe(aiToken_);
    aiTokenExpiry_ = 0;
}

void Service::clearSession() {
    state_.subject.clear();
    state_.displayName.clear();
    wipe(state_.refreshToken);
    clearAiToken();
}

// Takes over the file's copy when it is strictly newer. With 4 in memory, a file at 5 replaces
// everything, while a file at 4 or 3 changes nothing. `loaded` is moved from and must not be read
// afterwards.
void Service::mergeLoadedState(State& loaded) {
    if (loaded.generation <= state_.generation) return;
    const bool sameSubject = loaded.subject == state_.subject;
    state_.subject = std::move(loaded.subject);
    state_.displayName = std::move(loaded.displayName);
    wipe(state_.refreshToken);
    state_.refreshToken = std::move(loaded.refreshToken);
    wipe(loaded.refreshToken);
    state_.generation = loaded.generation;
    // The access token belongs to one subject. It survives when the same user's refresh token was
    // merely renewed elsewhere, but not a change of user or a sign-out.
    if (!sameSubject || state_.refreshToken.empty()) clearAiToken();
}

// Runs `change` after the merge, so that it works on the newest state and its generation step
// lands above the file's. False has two meanings: with `lockFailed` set, `change` has not run;
// otherwise it has run in memory and the save failed.
bool Service::updateState(const std::function<void()>& change, bool* lockFailed) {
    if (lockFailed) *lockFailed = false;
    auto lock = lockStateFile(file_.path(), config_.lockWaitMs);
    if (!lock) {
        if (lockFailed) *lockFailed = true;
        return false;
    }
    State read;
    if (file_.load(read)) mergeLoadedState(read);
    wipe(read.refreshToken);
    if (change) change();
    return file_.save(state_);
}

void Service::storeSignedInSubject(const oidc::Identity& identity, const oidc::TokenSet& tokens) {
    // Must come before the new values are set, since it empties the session, including an access
    // token issued to the previous user.
    if (identity.subject != state_.subject) clearSession();
    state_.subject = identity.subject;
    state_.displayName = identity.displayName;
    wipe(state_.refreshToken);
    state_.refreshToken = tokens.refreshToken;
    state_.generation = saturatingAdd(state_.generation, 1);
}

// Drops what memory holds and takes the file's state as it is, without comparing generations.
// Signed in means both a subject and a refresh token are there; no server is asked.
Status Service::start() {
    wipe(state_.refreshToken);
    state_ = State{};
    clearAiToken();
    State read;
    if (file_.load(read)) state_ = std::move(read);
    status_ = Status{};
    if (!state_.subject.empty() && !state_.refreshToken.empty()) {
        status_.state = 1;
        status_.displayName = state_.displayName;
    }
    return status_;
}

SignInOutcome Service::signIn(const BrowserOpener& opener, const PageTexts& texts, const std::atomic<bool>* cancel) {
    oidc::LoopbackListener listener;  // closed on every way out
    oidc::SignInContext context;
    // The listener comes first because its port goes into the context, from which the
    // authorization URL is built.
    if (!oidc::listen(listener) || !oidc::newSignInContext(listener.port, context)) return notStarted;
    if (!opener) return browserFailed;
    if (!opener(oidc::authorizationUrl(config_, context))) return browserFailed;
    std::string target;
    const std::string expected = context.state;
    if (!oidc::waitForCallback(listener, target, config_.signInWaitMs, cancel,
                               [&expected](const std::string& t) { return oidc::isOwnCallback(t, expected); }))
        return notCompleted;

    // For use once the callback has arrived: the browser is waiting for an answer, so each failure
    // from here on shows the failure page before the listener closes.
    auto fail = [&](SignInOutcome outcome) {
        oidc::respond(listener, false, texts.failureTitle, texts.failureText);
        oidc::closeListener(listener);
        return outcome;
    };
    std::string code;
    const oidc::CallbackResult callback = oidc::parseCallback(target, context.state, code);
    if (callback == oidc::callbackError) return fail(refused);
    if (callback != oidc::callbackCode) return fail(notVerified);

    oidc::TokenSet tokens;
    const oidc::TokenResult exchanged = oidc::exchangeCode(transport_, config_, context, code, tokens);
    wipe(code);
    if (exchanged == oidc::tokenRejected) return fail(refused);
    if (exchanged == oidc::tokenUnreadable) return fail(notVerified);
    if (exchanged != oidc::tokenOk) return fail(unreachable);

    oidc::Identity identity;
    const oidc::IdTokenResult checked =
        oidc::fetchKeys(transport_, tokens.idToken, config_, context.nonce, clock_.nowSeconds(), identity);
    // Missing keys say nothing about the token itself, so this counts as a connection failure,
    // apart from a token that did not pass the check.
    if (checked == oidc::idNoKeys) {
        wipe(tokens.refreshToken);
        wipe(tokens.accessToken);
        return fail(unreachable);
    }
    if (checked != oidc::idValid) {
        wipe(tokens.refreshToken);
        wipe(tokens.accessToken);
        return fail(notVerified);
    }

    // The browser gets its page before anything is written.
    oidc::respond(listener, true, texts.successTitle, texts.successText);
    oidc::closeListener(listener);

    bool lockFailed = false;
    updateState([&] { storeSignedInSubject(identity, tokens); }, &lockFailed);
    // Without the lock the sign-in holds in memory for this run. Testing the flag rather than the
    // return value matters: after a failed save the change has already run, and a second run would
    // raise the generation twice.
    if (lockFailed) storeSignedInSubject(identity, tokens);
    wipe(tokens.refreshToken);
    wipe(tokens.accessToken);
    status_ = Status{1, state_.displayName};
    return signedIn;
}

void Service::signOut() {
    auto change = [this] {
        // Runs after the merge, so the token sent to the logout is the newest one, and before the
        // session is cleared, which would wipe it.
        if (!state_.refreshToken.empty()) oidc::logout(transport_, config_, state_.refreshToken);
        clearSession();
        state_.generation = saturatingAdd(state_.generation, 1);
    };
    bool lockFailed = false;
    updateState(change, &lockFailed);
    if (lockFailed) change();
    status_ = Status{};
}

AiTokenResult Service::aiAccessToken(std::string& token, bool forceRefresh) {
    wipe(token);
    // A forced refresh skips the cached token, for a caller whose token was turned down before its
    // expiry.
    if (!forceRefresh && !aiToken_.empty() && clock_.monotonicSeconds() < aiTokenExpiry_) {
        token = aiToken_;
        return tokenGiven;
    }
    clearAiToken();
    // Held until the method returns, network call included. Otherwise two services could spend the
    // same refresh token, and one would lose the replacement the other received.
    auto lock = lockStateFile(file_.path(), config_.lockWaitMs);
    if (!lock) return accountBusy;
    State read;
    if (file_.load(read)) mergeLoadedState(read);
    wipe(read.refreshToken);
    if (state_.refreshToken.empty() || state_.subject.empty()) return notSignedIn;

    oidc::TokenSet tokens;
    const oidc::TokenResult result = oidc::refresh(transport_, config_, state_.refreshToken, tokens, config_.aiScope);
    switch (result) {
        case oidc::tokenOk: {
            // Stops using the token early, so that it does not run out during a call: 3600 seconds
            // become 3570, and a short 40 become 20. At the boundary, 60 gives 30 and 61 gives 31.
            const std::int64_t lifetime = tokens.expiresIn <= 60 ? tokens.expiresIn / 2 : tokens.expiresIn - 30;
            aiToken_ = tokens.accessToken;
            aiTokenExpiry_ = saturatingAdd(clock_.monotonicSeconds(), lifetime);
            // An answer without a new refresh token leaves the stored one in use and the file
            // untouched.
            if (!tokens.refreshToken.empty()) {
                wipe(state_.refreshToken);
                state_.refreshToken = tokens.refreshToken;
                state_.generation = saturatingAdd(state_.generation, 1);
                if (!file_.save(state_)) file_.save(state_);
            }
            wipe(tokens.refreshToken);
            wipe(tokens.accessToken);
            token = aiToken_;
            return tokenGiven;
        }
        // The refresh token is no longer accepted, so the emptied session is saved under a higher
        // generation and other services drop theirs too. The remaining failures keep the session
        // for a later try.
        case oidc::tokenRejected:
            clearSession();
            state_.generation = saturatingAdd(state_.generation, 1);
            file_.save(state_);
            return notSignedIn;
        case oidc::tokenUnreadable: return answerUnreadable;
        case oidc::tokenScopeRefused: return scopeRefused;
        default: return serviceUnreachable;
    }
}

}  // namespace account

namespace {
std::mutex gAccountPathMutex;
std::filesystem::path gAccountPath;
}  // namespace

std::filesystem::path accountFilePath() {
    {
        std::lock_guard<std::mutex> guard(gAccountPathMutex);
        if (!gAccountPath.empty()) return gAccountPath;
    }
    // Worked out on each call and not stored, so clearing the override takes effect at once.
    return platform::dataFolderPath() / "account.dat";
}

void setAccountFilePath(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> guard(gAccountPathMutex);
    gAccountPath = path;
}
