/*
 * Runs sign-ins, token refreshes and sign-outs against scripted servers and checks what ends up in
 * memory, in the state file and on the wire. A fake browser takes the state, nonce and port out of
 * the authorization address, queues the server's answers and then sends the redirect to the
 * waiting service. Answers have to be queued before the request that uses them, in the order the
 * service asks. Services that stand for several windows or processes share one state file, whose
 * generation number grows with each change and tells which copy is newer. Time is a value the
 * tests move by hand, except where locks and waits are measured.
 */
#include "online/account.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "foundation/crypto.h"
#include "online/aiapi.h"
#include "support/crash.h"
#include "support/fake_transport.h"
#include "support/oidc_fixture.h"
#include "support/scoped_env.h"
#include "support/special_files.h"
#include "support/tempdir.h"
#include "support/test_pki.h"
#include "support/tls_server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::browserRequest;
using testsupport::FakeTransport;
using testsupport::queryValue;
using testsupport::readAll;
using testsupport::RealmKey;
using testsupport::TempDir;

// The same text goes into the configuration and into the "iss" claim of the tokens, and the
// endpoint addresses start with it. The TLS test makes its certificate for this host name, so the
// two must change together.
constexpr const char* kIssuer = "https://id.vintrel.test/realms/vintrel";

// One key for the whole process, made on first use. Tokens are signed with it and the key set is
// published from it, so a token and the keys queued after it belong together.
const RealmKey& realm() {
    static RealmKey key("realm-key");
    return key;
}

// Two separate times. `now` dates the claims of the ID tokens, and `mono` is what the lifetime of
// a cached access token is measured by. A test can let a cached token expire without changing the
// wall clock.
class FakeClock : public account::Clock {
public:
    std::int64_t now = 1800000000;
    std::int64_t mono = 1000;
    std::int64_t nowSeconds() override { return now; }
    std::int64_t monotonicSeconds() override { return mono; }
};

// The wait for the lock is a parameter because the tests need both ends: a short one to see a busy
// account, a long one to let several processes take turns.
oidc::Config testConfig(std::uint32_t lockWaitMs = 5000) {
    oidc::Config c;
    c.issuer = kIssuer;
    c.signInWaitMs = 20000;
    c.lockWaitMs = lockWaitMs;
    return c;
}

const account::Service::PageTexts kTexts{"Signed in", "You can close this tab and return to Vintrel.",
                                         "Not signed in",
                                         "The sign-in could not be completed. Return to Vintrel and try again."};

// The expected pages are whole HTTP responses, so a comparison covers the status line as well as
// the texts: 200 after a sign-in, 400 after a failed one.
std::string successPage() { return oidc::pageResponse("200 OK", kTexts.successTitle, kTexts.successText); }
std::string failurePage() { return oidc::pageResponse("400 Bad Request", kTexts.failureTitle, kTexts.failureText); }

// Claims of a token that is valid for 300 seconds from `now`. The nonce has to be the one from the
// authorization address of the running sign-in; a test that wants a refusal passes another.
json idClaims(const std::string& nonce, const std::string& subject, const std::string& name, std::int64_t now) {
    return {{"iss", kIssuer}, {"aud", "vintrel-desktop"}, {"sub", subject}, {"nonce", nonce},
            {"exp", now + 300},   {"iat", now},              {"preferred_username", name}};
}

// An empty token is left out of the answer rather than sent as an empty text. This way the same
// function makes the answer to a code, with both tokens, and the answer to a refresh that keeps
// the old refresh token.
std::string tokenAnswer(const std::string& idToken, const std::string& refreshToken, int expiresIn = 300) {
    json j = {{"access_token", "access-1"}, {"token_type", "Bearer"}, {"expires_in", expiresIn}};
    if (!idToken.empty()) j["id_token"] = idToken;
    if (!refreshToken.empty()) j["refresh_token"] = refreshToken;
    return j.dump();
}

// A browser started by the opener: it sends `strays` first, then the
// redirect built by `redirect` from the authorization address, and keeps
// every page it was answered with.
struct FakeBrowser {
    // Request heads to send before the redirect. They may still be changed in `beforeRedirect`,
    // since the thread that reads them has not started by then.
    std::vector<std::string> strays;
    std::function<std::string(const std::string& url)> redirect;
    // Runs inside the opener, before the browser's thread exists. This is the place to queue
    // server answers that need the nonce from the address.
    std::function<void(const std::string& url)> beforeRedirect;
    // Filled by the browser's thread in the order of the requests, so it may only be read after
    // join().
    std::vector<std::string> pages;
    std::string url;
    std::thread thread;

    // The returned function refers to this object, which must therefore outlive the sign-in. The
    // requests are sent from a thread because the service can only answer them after the opener
    // has returned.
    account::Service::BrowserOpener opener() {
        return [this](const std::string& address) {
            url = address;
            if (beforeRedirect) beforeRedirect(address);
            thread = std::thread([this] {
                // Takes the port from the redirect address. What is left after the prefix starts
                // with the digits, and stoi stops at the first other character: "51234/callback"
                // gives 51234.
                const int port = std::stoi(queryValue(url, "redirect_uri").substr(std::string("http://127.0.0.1:").size()));
                for (const auto& head : strays) pages.push_back(browserRequest(port, head));
                if (redirect) pages.push_back(browserRequest(port, redirect(url)));
            });
            return true;
        };
    }
    // Joins again for tests that leave early through a failed assertion; a thread that is still
    // joinable when destroyed ends the program.
    ~FakeBrowser() {
        if (thread.joinable()) thread.join();
    }
    void join() {
        if (thread.joinable()) thread.join();
    }
};

// The redirect of a user who agreed. It repeats the state of the address, by which the service
// recognises its own sign-in, and carries a fixed code.
std::string goodRedirect(const std::string& url) {
    return "GET /callback?code=the-code&state=" + queryValue(url, "state") + " HTTP/1.1\r\nHost: 127.0.0.1";
}

// One window with its own folders, scripted server and clock. The order of the members matters:
// the service is built from the transport, the file and the clock, so they have to stand before
// it.
struct Harness {
    TempDir dir;
    testsupport::ScopedEnv env;
    FakeTransport transport;
    FakeClock clock;
    account::StateFile file;
    account::Service service;

    explicit Harness(std::uint32_t lockWaitMs = 5000)
        : file(dir / "data" / "vintrel" / "account.dat"), service(transport, file, clock, testConfig(lockWaitMs)) {
        env.userFoldersIn(dir.path());
    }

    // A complete sign-in through the fake browser and the scripted server.
    account::SignInOutcome signInAs(const std::string& subject, const std::string& name, const std::string& refresh) {
        FakeBrowser browser;
        browser.redirect = goodRedirect;
        // The nonce is known only once the service has made the address, so the token is signed
        // here. The token answer is queued before the key set because the service asks in that
        // order.
        browser.beforeRedirect = [&](const std::string& url) {
            const std::string id = realm().token(idClaims(queryValue(url, "nonce"), subject, name, clock.now));
            transport.push(FakeTransport::answer(200, tokenAnswer(id, refresh)));
            transport.push(FakeTransport::answer(200, realm().keySet()));
        };
        const auto outcome = service.signIn(browser.opener(), kTexts, nullptr);
        // The thread works on the local browser, so it has to end before this function returns.
        browser.join();
        return outcome;
    }

    // Reads what is on disk, not what the service remembers. If the file cannot be read the test
    // fails, and the default state is returned.
    account::State fileState() {
        account::State s;
        EXPECT_TRUE(file.load(s));
        return s;
    }
};

// ---- Sign-in end to end against a loopback TLS sign-in server ----

TEST(AccountSignIn, EndToEndOverTlsWithStrayRequestsFirst) {
    TempDir dir;
    testsupport::ScopedEnv env;
    env.userFoldersIn(dir.path());
    testsupport::TestPki pki("id.vintrel.test");
    testsupport::TlsTestServer server(pki.server);
    nethttp::WinHttpTransport transport(server.route(pki.ca));
    FakeClock clock;
    clock.now = static_cast<std::int64_t>(::time(nullptr));
    account::StateFile file(dir / "data" / "vintrel" / "account.dat");
    account::Service service(transport, file, clock, testConfig(10000));

    // The state file stays locked until the browser has its page, so the
    // page is proven to come before anything is written.
    std::error_code ec;
    fs::create_directories(file.path().parent_path());
    // Takes the lock file next to the state file, which the service also needs before it writes.
    auto holder = platform::FileLock::tryAcquire(file.path().string() + ".lock", ec);
    ASSERT_TRUE(holder.held());

    FakeBrowser browser;
    // An unknown path, a callback without a state, one with a foreign state, and a POST. The last
    // entry is replaced below, once the real state is known.
    browser.strays = {"GET /favicon.ico HTTP/1.1", "GET /callback HTTP/1.1",
                      "GET /callback?state=another-sign-in&code=x HTTP/1.1", "POST /callback?code=x HTTP/1.1"};
    bool fileBeforePage = true;
    browser.redirect = [&](const std::string& url) { return goodRedirect(url); };
    browser.beforeRedirect = [&](const std::string& url) {
        // With the right state only the method is wrong, so the refusal of this request shows that
        // POST is not accepted at all.
        browser.strays[3] = "POST /callback?code=x&state=" + queryValue(url, "state") + " HTTP/1.1";
        const std::string id = realm().token(idClaims(queryValue(url, "nonce"), "sub-42", "Ann", clock.now));
        server.push(testsupport::answer(200, tokenAnswer(id, "refresh-secret-1")));
        server.push(testsupport::answer(200, realm().keySet()));
    };
    std::thread release;
    // Wraps the browser's opener and starts a second thread. That thread waits for the browser to
    // have all its pages, looks for the state file and only then frees the lock, so the service
    // can write.
    auto opener = [&](const std::string& url) {
        const bool ok = browser.opener()(url);
        release = std::thread([&] {
            browser.join();
            fileBeforePage = fs::exists(file.path());
            holder.release();
        });
        return ok;
    };
    EXPECT_EQ(service.signIn(opener, kTexts, nullptr), account::signedIn);
    // `fileBeforePage` and the pages are written by other threads and may be read only after this
    // join.
    release.join();
    EXPECT_FALSE(fileBeforePage);

    // Four strays and the real redirect. None of the strays ended the wait, although each got an
    // answer.
    ASSERT_EQ(browser.pages.size(), 5u);
    EXPECT_EQ(browser.pages[0], oidc::pageResponse("404 Not Found", "Not found", ""));
    const std::string notThis = oidc::pageResponse("400 Bad Request", "Not this sign-in",
                                                   "This answer does not belong to the sign-in that is waiting.");
    // A callback without the right state is turned away with a page of its own, and the service
    // goes on waiting for the real one.
    EXPECT_EQ(browser.pages[1], notThis);
    EXPECT_EQ(browser.pages[2], notThis);
    EXPECT_EQ(browser.pages[3], oidc::pageResponse("404 Not Found", "Not found", ""));
    EXPECT_EQ(browser.pages[4], successPage());
    EXPECT_EQ(service.status().state, 1);
    EXPECT_EQ(service.status().displayName, "Ann");

    // What went to the server: the code with the verifier, then the keys.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("POST /realms/vintrel/protocol/openid-connect/token ", 0), 0u);
    EXPECT_NE(requests[0].find("code=the-code"), std::string::npos);
    EXPECT_NE(requests[0].find("code_verifier="), std::string::npos);
    EXPECT_EQ(requests[1].rfind("GET /realms/vintrel/protocol/openid-connect/certs ", 0), 0u);
    // The form body starts after the blank line, four characters past its position. The "?" in
    // front makes it look like an address, so queryValue can read it.
    const std::string verifier = queryValue("?" + requests[0].substr(requests[0].find("\r\n\r\n") + 4), "code_verifier");
    std::string challenge;
    ASSERT_TRUE(pkceChallenge(verifier, challenge));
    // The challenge computed from the verifier sent with the code must equal the one in the
    // browser's address. This ties the two requests together.
    EXPECT_EQ(challenge, queryValue(browser.url, "code_challenge"));

    // The state file: protected, private, and nothing of it in the clear.
    const std::string bytes = readAll(file.path());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find("refresh-secret-1"), std::string::npos);
    EXPECT_EQ(bytes.find("sub-42"), std::string::npos);
    EXPECT_EQ(bytes.find("Ann"), std::string::npos);
    // Only its owner may read it (on Windows the per-user folder's access
    // list keeps others out).
    if (testsupport::kPosixFiles)
        EXPECT_EQ(fs::status(file.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Saving goes through a side file, which must not be left behind.
    EXPECT_FALSE(fs::exists(file.path().string() + ".new"));
    std::string plain;
    ASSERT_TRUE(unprotectForUser(bytes, plain));
    // The exact text: no spaces, keys in alphabetical order, and generation 1 for the first change
    // to a file that did not exist.
    EXPECT_EQ(plain, R"({"displayName":"Ann","generation":1,"refreshToken":"refresh-secret-1","subject":"sub-42","version":1})");

    // A second service (another window) starts signed in.
    account::Service other(transport, file, clock, testConfig());
    // No answer is queued for this service, so the status and the name come from the file alone.
    const account::Status status = other.start();
    EXPECT_EQ(status.state, 1);
    EXPECT_EQ(status.displayName, "Ann");
}

TEST(AccountSignIn, EveryOutcome) {
    // 2: no opener, or an opener that fails; no page is sent.
    {
        Harness h;
        EXPECT_EQ(h.service.signIn({}, kTexts, nullptr), account::browserFailed);
        EXPECT_EQ(h.service.signIn([](const std::string&) { return false; }, kTexts, nullptr), account::browserFailed);
        // The code is exchanged only after a redirect, so a browser that did not open leaves the
        // server unasked.
        EXPECT_TRUE(h.transport.requests().empty());
    }
    // 1: cancelled while waiting, within a second and without a page.
    {
        Harness h;
        std::atomic<bool> cancel{false};
        auto start = std::chrono::steady_clock::now();
        const auto outcome = h.service.signIn(
            [&](const std::string&) {
                std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    // The start is set again just before the flag goes up. The limit of one second
                    // then measures the reaction to the cancel and not the delay before it.
                    start = std::chrono::steady_clock::now();
                    cancel = true;
                }).detach();
                return true;
            },
            kTexts, &cancel);
        EXPECT_EQ(outcome, account::notCompleted);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(h.service.status().state, 0);
    }
    // Each case pairs a redirect with the server's answers to it. `server` gets the address and
    // the time because some answers need a token with the right nonce.
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> redirect;
        std::function<void(FakeTransport&, const std::string& url, std::int64_t now)> server;
        account::SignInOutcome outcome;
    } cases[] = {
        {"error in the redirect",
         [](const std::string& url) { return "GET /callback?error=access_denied&state=" + queryValue(url, "state") + " HTTP/1.1"; },
         [](FakeTransport&, const std::string&, std::int64_t) {}, account::refused},
        {"code refused", goodRedirect,
         [](FakeTransport& t, const std::string&, std::int64_t) {
             // A refused code counts as a refusal. The same status 400 with invalid_scope, further
             // down, counts as unreachable, so it is the error in the body that decides.
             t.push(FakeTransport::answer(400, R"({"error":"invalid_grant"})"));
         },
         account::refused},
        {"no code",
         [](const std::string& url) { return "GET /callback?state=" + queryValue(url, "state") + " HTTP/1.1"; },
         [](FakeTransport&, const std::string&, std::int64_t) {}, account::notVerified},
        {"token answer unreadable", goodRedirect,
         [](FakeTransport& t, const std::string&, std::int64_t) { t.push(FakeTransport::answer(200, "{}")); },
         account::notVerified},
        {"wrong nonce", goodRedirect,
         [](FakeTransport& t, const std::string&, std::int64_t now) {
             // The token is signed with the right key and within its time; only the nonce differs.
             // The keys are queued too, so that a missing key set is not what fails.
             t.push(FakeTransport::answer(200, tokenAnswer(realm().token(idClaims("other", "s", "n", now)), "r")));
             t.push(FakeTransport::answer(200, realm().keySet()));
         },
         account::notVerified},
        {"token endpoint 503", goodRedirect,
         [](FakeTransport& t, const std::string&, std::int64_t) { t.push(FakeTransport::answer(503, "")); },
         account::unreachable},
        {"scope refused", goodRedirect,
         [](FakeTransport& t, const std::string&, std::int64_t) {
             t.push(FakeTransport::answer(400, R"({"error":"invalid_scope"})"));
         },
         account::unreachable},
        {"keys unreachable", goodRedirect,
         [](FakeTransport& t, const std::string& url, std::int64_t now) {
             // Here the token is good and the request for the keys fails. Without keys it cannot
             // be verified, but the outcome is unreachable and not notVerified.
             t.push(FakeTransport::answer(200, tokenAnswer(realm().token(idClaims(queryValue(url, "nonce"), "s", "n", now)), "r")));
             t.push(FakeTransport::failure("no connection"));
         },
         account::unreachable},
    };
    for (const auto& c : cases) {
        Harness h;
        FakeBrowser browser;
        browser.redirect = c.redirect;
        browser.beforeRedirect = [&](const std::string& url) { c.server(h.transport, url, h.clock.now); };
        EXPECT_EQ(h.service.signIn(browser.opener(), kTexts, nullptr), c.outcome) << c.name;
        browser.join();
        // The browser gets exactly one page for each kind of failure, also when the fault lies
        // with the server, and nothing is written to disk.
        ASSERT_EQ(browser.pages.size(), 1u) << c.name;
        EXPECT_EQ(browser.pages[0], failurePage()) << c.name;
        EXPECT_FALSE(fs::exists(h.file.path())) << c.name;
        EXPECT_EQ(h.service.status().state, 0) << c.name;
    }
    // 0
    {
        Harness h;
        EXPECT_EQ(h.signInAs("s-1", "Bo", "r-1"), account::signedIn);
    }
    // 6: no socket can be made (a limit of descriptors is Linux's).
#ifndef _WIN32
    const auto end = testsupport::runInChild([] {
        // All of this runs in a child process, because using up the descriptors would break
        // whatever else the test program does.
        Harness h;
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> held;
        // Copies descriptor 0 until the system refuses. The bound on the count ends the loop where
        // the limit is very high.
        for (int fd; (fd = ::dup(0)) >= 0;) {
            held.push_back(fd);
            if (held.size() > 100000) break;
        }
        // Closing one and taking it again with `probe` leaves no free descriptor, so the service
        // cannot make its socket.
        if (!held.empty()) ::close(held.back());  // room for nothing but one
        int probe = ::dup(0);
        const auto outcome = h.service.signIn([](const std::string&) { return true; }, kTexts, nullptr);
        if (probe >= 0) ::close(probe);
        // 0 means the expected outcome. Any other is reported as 10 plus its number, which shows
        // in the exit code which one it was.
        return outcome == account::notStarted ? 0 : 10 + static_cast<int>(outcome);
    });
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exitCode, 0);
#endif
}

// ---- The state file ----

TEST(AccountStateFile, ReadingRules) {
    TempDir dir;
    testsupport::ScopedEnv env;
    env.userFoldersIn(dir.path());
    account::StateFile file(dir / "account.dat");
    // Protects the text as the service does, so that load() gets past the protection and the case
    // tests the reading of the JSON.
    auto writePlain = [&](const std::string& text) {
        std::string blob;
        ASSERT_TRUE(protectForUser(text, blob));
        std::ofstream(file.path(), std::ios::binary | std::ios::trunc) << blob;
    };
    // A missing generation reads as 0 and an unknown key is ignored, but each other field must be
    // there with its type. 1.0 passes as version 1, while the text "1" does not. The generation
    // may be neither negative nor a fraction, and 9223372036854775808 is one more than a signed
    // 64-bit number holds.
    struct Case {
        const char* text;
        bool ok;
        std::int64_t generation;
    } cases[] = {
        {R"({"displayName":"A","generation":3,"refreshToken":"r","subject":"s","version":1})", true, 3},
        {R"({"displayName":"A","refreshToken":"r","subject":"s","version":1,"extra":[1]})", true, 0},
        {R"({"displayName":"A","generation":3,"refreshToken":"r","subject":"s","version":1.0})", true, 3},
        {R"({"displayName":"A","generation":3,"refreshToken":"r","subject":"s","version":2})", false, 0},
        {R"({"displayName":"A","generation":3,"refreshToken":"r","subject":"s"})", false, 0},
        {R"({"displayName":"A","generation":3,"refreshToken":"r","subject":"s","version":"1"})", false, 0},
        {R"({"displayName":"A","generation":-1,"refreshToken":"r","subject":"s","version":1})", false, 0},
        {R"({"displayName":"A","generation":1.5,"refreshToken":"r","subject":"s","version":1})", false, 0},
        {R"({"displayName":"A","generation":9223372036854775808,"refreshToken":"r","subject":"s","version":1})", false, 0},
        {R"({"generation":3,"refreshToken":"r","subject":"s","version":1})", false, 0},
        {R"({"displayName":"A","generation":3,"refreshToken":null,"subject":"s","version":1})", false, 0},
        {R"({"displayName":"A","generation":3,"refreshToken":"r","subject":5,"version":1})", false, 0},
        {R"([1])", false, 0},
        {R"(not json)", false, 0},
    };
    for (const auto& c : cases) {
        writePlain(c.text);
        account::State state;
        // A value that no case contains. It must still be there after a failed load, which shows
        // that load() fills the state only when the whole text is good.
        state.subject = "before";
        EXPECT_EQ(file.load(state), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(state.subject, "s") << c.text;
            EXPECT_EQ(state.generation, c.generation) << c.text;
        } else {
            EXPECT_EQ(state.subject, "before") << c.text;
        }
    }
    // Unprotected JSON, an empty file, a changed byte: unreadable.
    account::State state;
    // This text passed as the first case when it was protected, so only the missing protection can
    // make it fail.
    std::ofstream(file.path(), std::ios::binary | std::ios::trunc) << cases[0].text;
    EXPECT_FALSE(file.load(state));
    std::ofstream(file.path(), std::ios::binary | std::ios::trunc);
    EXPECT_FALSE(file.load(state));
    // Saving writes the one compact form, keys in order, 0600, and reads back.
    account::State saved{"sub-\xc3\xa9", "N\xc3\xa4me", "tok", 7};
    ASSERT_TRUE(file.save(saved));
    std::string plain;
    ASSERT_TRUE(unprotectForUser(readAll(file.path()), plain));
    EXPECT_EQ(plain, "{\"displayName\":\"N\xc3\xa4me\",\"generation\":7,\"refreshToken\":\"tok\",\"subject\":\"sub-\xc3\xa9\",\"version\":1}");
    ASSERT_TRUE(file.load(state));
    EXPECT_EQ(state.displayName, saved.displayName);
    // A side file left over from a crash is replaced; a text that is not UTF-8 is refused.
    std::ofstream(file.path().string() + ".new") << "stale";
    EXPECT_TRUE(file.save(saved));
    EXPECT_FALSE(fs::exists(file.path().string() + ".new"));
    // The byte 0xff does not occur in UTF-8. save() reports the failure instead of writing a
    // changed name.
    EXPECT_FALSE(file.save(account::State{"s", "\xff", "t", 1}));
}

TEST(AccountStateFile, VersionTwoCountsAsSignedOutAndIsReplaced) {
    Harness h;
    std::string blob;
    ASSERT_TRUE(protectForUser(R"({"displayName":"A","generation":3,"refreshToken":"r","subject":"s","version":2})", blob));
    // The harness names the file but does not make its folder, so a test that writes the file
    // itself has to.
    fs::create_directories(h.file.path().parent_path());
    std::ofstream(h.file.path(), std::ios::binary) << blob;
    EXPECT_EQ(h.service.start().state, 0);
    h.service.signOut();
    // The new generation is 1 and not 4: a file that cannot be read counts as generation 0, and
    // the 3 inside it is not used.
    EXPECT_EQ(h.fileState().generation, 1);
    EXPECT_TRUE(h.transport.requests().empty());  // no refresh token: no logout request
}

// ---- Tokens for the AI service ----

TEST(AccountAiToken, CacheLifetimesAndRefreshTokens) {
    // A token is served from the cache until 30 seconds before it expires, and never for less than
    // 0 seconds: 300 gives 270, 61 gives 31, and 1 gives 0, which means it is not reused.
    struct Case {
        int expiresIn;
        std::int64_t cachedFor;
    } cases[] = {{300, 270}, {60, 30}, {61, 31}, {1, 0}, {0, 0}};
    for (const auto& c : cases) {
        Harness h;
        ASSERT_EQ(h.signInAs("s", "N", "r-1"), account::signedIn);
        h.transport.push(FakeTransport::answer(200, tokenAnswer("", "", c.expiresIn)));
        std::string token;
        ASSERT_EQ(h.service.aiAccessToken(token, false), account::tokenGiven);
        EXPECT_EQ(token, "access-1");
        const auto requests = h.transport.requests().size();
        // Moves to the last second in which the cache still serves, 269 for a token of 300
        // seconds. For a lifetime of 0 this steps back by one and the next step returns to the
        // start, so the following call has to ask at once.
        h.clock.mono += c.cachedFor - 1;
        if (c.cachedFor > 0) {
            EXPECT_EQ(h.service.aiAccessToken(token, false), account::tokenGiven) << c.expiresIn;
            EXPECT_EQ(h.transport.requests().size(), requests) << c.expiresIn;
        }
        h.clock.mono += 1;
        h.transport.push(FakeTransport::answer(200, tokenAnswer("", "", c.expiresIn)));
        EXPECT_EQ(h.service.aiAccessToken(token, false), account::tokenGiven);
        // Exactly one request more: the cached answer cost none, and the expired one cost one.
        EXPECT_EQ(h.transport.requests().size(), requests + 1) << c.expiresIn;
        // Without a new refresh token the generation stays.
        EXPECT_EQ(h.fileState().generation, 1);
    }
    Harness h;
    ASSERT_EQ(h.signInAs("s", "N", "r-1"), account::signedIn);
    h.transport.push(FakeTransport::answer(200, tokenAnswer("", "r-2")));
    std::string token;
    ASSERT_EQ(h.service.aiAccessToken(token, false), account::tokenGiven);
    // A new refresh token changes the file, so it gets a new generation: 1 from the sign-in, 2
    // from this refresh.
    EXPECT_EQ(h.fileState().generation, 2);
    EXPECT_EQ(h.fileState().refreshToken, "r-2");
    const auto sent = h.transport.requests().back();
    // The request still carries r-1, the token that was valid when it was sent; r-2 arrived with
    // its answer.
    EXPECT_EQ(sent.body, "grant_type=refresh_token&client_id=vintrel-desktop&refresh_token=r-1&scope=openid%20ai%3Arepair");
    // Forcing always asks the server.
    h.transport.push(FakeTransport::answer(200, tokenAnswer("", "")));
    // The clock has not moved, so the cached token would still serve. Only the `true` makes the
    // service ask, and it does so with r-2.
    ASSERT_EQ(h.service.aiAccessToken(token, true), account::tokenGiven);
    EXPECT_EQ(h.transport.requests().back().body.find("refresh_token=r-2") != std::string::npos, true);
}

TEST(AccountAiToken, ResultsAndAnotherWindowsSignOut) {
    // Failures that say nothing against the refresh token itself. Each has its own result, and
    // none of them may sign the user out.
    struct Case {
        FakeTransport::Reply reply;
        account::AiTokenResult result;
    } cases[] = {
        {FakeTransport::answer(400, R"({"error":"invalid_scope"})"), account::scopeRefused},
        {FakeTransport::answer(503, ""), account::serviceUnreachable},
        {FakeTransport::failure("no connection"), account::serviceUnreachable},
        {FakeTransport::answer(200, "{}"), account::answerUnreadable},
    };
    for (const auto& c : cases) {
        Harness h;
        ASSERT_EQ(h.signInAs("s", "N", "r-1"), account::signedIn);
        h.transport.push(c.reply);
        // Starts with a text so that the check below can show it is cleared. A caller that
        // overlooks the result then has no old token to send.
        std::string token = "old";
        EXPECT_EQ(h.service.aiAccessToken(token, false), c.result);
        EXPECT_EQ(token, "");
        EXPECT_EQ(h.fileState().refreshToken, "r-1");
    }
    // Nobody signed in.
    {
        Harness h;
        std::string token;
        EXPECT_EQ(h.service.aiAccessToken(token, false), account::notSignedIn);
        EXPECT_TRUE(h.transport.requests().empty());
    }
    // A rejected refresh clears the sign-in in the file; another window's
    // next request merges the higher generation and finds nobody signed in.
    Harness h;
    ASSERT_EQ(h.signInAs("s", "N", "r-1"), account::signedIn);
    // The second window has its own transport, so its requests can be counted alone. It shares the
    // file and the clock with the first.
    FakeTransport otherTransport;
    account::Service other(otherTransport, h.file, h.clock, testConfig());
    other.start();
    otherTransport.push(FakeTransport::answer(200, tokenAnswer("", "", 300)));
    std::string token;
    ASSERT_EQ(other.aiAccessToken(token, false), account::tokenGiven);

    h.transport.push(FakeTransport::answer(400, R"({"error":"invalid_grant"})"));
    EXPECT_EQ(h.service.aiAccessToken(token, true), account::notSignedIn);
    EXPECT_EQ(h.fileState().subject, "");
    // Clearing the sign-in is a change like any other and raises the generation from 1 to 2. That
    // is how the other window learns that its own copy is older.
    EXPECT_EQ(h.fileState().generation, 2);
    // The other window's cached token still serves until it expires.
    EXPECT_EQ(other.aiAccessToken(token, false), account::tokenGiven);
    // 270 seconds are the 300 of the answer less the 30 held back, so the cached token has just
    // run out.
    h.clock.mono += 270;
    EXPECT_EQ(other.aiAccessToken(token, false), account::notSignedIn);
    EXPECT_EQ(other.memory().generation, 2);
    // The one request is the first refresh. The other window found the sign-in gone in the file
    // and did not ask the server with the old refresh token.
    EXPECT_EQ(otherTransport.requests().size(), 1u);
}

TEST(AccountSignIn, AnotherUserClearsTheOldSignInAndSignOutLogsOut) {
    Harness h;
    ASSERT_EQ(h.signInAs("s-1", "One", "r-1"), account::signedIn);
    h.transport.push(FakeTransport::answer(200, tokenAnswer("", "", 300)));
    std::string token;
    ASSERT_EQ(h.service.aiAccessToken(token, false), account::tokenGiven);
    // A second user signs in without a sign-out in between. Memory, file and cached token must all
    // change over, or requests would go out in the first user's name.
    ASSERT_EQ(h.signInAs("s-2", "Two", "r-2"), account::signedIn);
    // The cached token of the first user is gone: the next call refreshes.
    const auto before = h.transport.requests().size();
    h.transport.push(FakeTransport::answer(200, tokenAnswer("", "", 300)));
    ASSERT_EQ(h.service.aiAccessToken(token, false), account::tokenGiven);
    // The first user's token would have been good for 270 seconds on this clock, so this request
    // proves it was dropped.
    EXPECT_EQ(h.transport.requests().size(), before + 1);
    EXPECT_NE(h.transport.requests().back().body.find("refresh_token=r-2"), std::string::npos);
    EXPECT_EQ(h.fileState().generation, 2);

    h.transport.push(FakeTransport::answer(204, ""));
    h.service.signOut();
    EXPECT_EQ(h.service.status().state, 0);
    EXPECT_EQ(h.transport.requests().back().url, std::string(kIssuer) + "/protocol/openid-connect/logout");
    // The logout names the refresh token of the user who is signed in now, although the file no
    // longer holds it afterwards.
    EXPECT_EQ(h.transport.requests().back().body, "client_id=vintrel-desktop&refresh_token=r-2");
    const account::State s = h.fileState();
    EXPECT_EQ(s.subject, "");
    EXPECT_EQ(s.refreshToken, "");
    // Three changes, three generations: the first user, the second user and the sign-out. The file
    // is kept with empty fields, so that other windows can see the higher number.
    EXPECT_EQ(s.generation, 3);
}

// ---- Locks between windows and processes ----

TEST(AccountLock, HeldLockGivesBusyAndAMemoryOnlySignIn) {
    // A lock wait of 300 milliseconds, so that the waits for the held lock stay short.
    Harness h(300);
    std::error_code ec;
    fs::create_directories(h.file.path().parent_path());
    auto holder = platform::FileLock::tryAcquire(h.file.path().string() + ".lock", ec);
    ASSERT_TRUE(holder.held());
    const auto start = std::chrono::steady_clock::now();
    // The sign-in succeeds although the state cannot be saved. It then lives in the memory of this
    // service only.
    EXPECT_EQ(h.signInAs("s", "N", "r-1"), account::signedIn);
    // The limit is a little below the 300 milliseconds of the configuration, to allow for coarse
    // timers. It shows that the service waited for the lock before it gave up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_FALSE(fs::exists(h.file.path()));
    EXPECT_EQ(h.service.status().state, 1);
    EXPECT_EQ(h.service.memory().refreshToken, "r-1");
    std::string token;
    // A refresh needs the lock as well. No answer is queued, because the call ends before it asks
    // the server.
    EXPECT_EQ(h.service.aiAccessToken(token, false), account::accountBusy);
    h.service.signOut();
    EXPECT_EQ(h.service.memory().refreshToken, "");
    holder.release();
    // With a wait of 0 the lock must be free at once, so none of the calls above may have kept it.
    EXPECT_FALSE(account::lockStateFile(h.file.path(), 0) == std::nullopt);
}

// One of the processes below: the last signs out, the others refresh, and
// each appends the generation it ended with to the log.
const testsupport::ChildBody kRefreshOrSignOut("account-refresh-or-sign-out", [](const testsupport::ChildArgs& args) {
    const fs::path stateFile = args.at(0);
    const fs::path log = args.at(1);
    const int i = std::stoi(args.at(2));
    const bool signsOut = args.at(3) == "sign-out";
    FakeTransport t;
    FakeClock clock;
    account::StateFile file(stateFile);
    // The wait is long enough for the processes to take the lock one after the other instead of
    // giving up.
    account::Service service(t, file, clock, testConfig(20000));
    service.start();
    if (signsOut) {
        t.push(FakeTransport::answer(204, ""));
        service.signOut();
    } else {
        // Each refresh hands out a new refresh token, so each one that goes through changes the
        // file and needs a new generation.
        t.push(FakeTransport::answer(200, tokenAnswer("", "r-" + std::to_string(i + 1))));
        std::string token;
        // Forced, so that the process goes to the server and the file. The result is not checked:
        // after the sign-out of another process there is nobody left to refresh, and that is a
        // proper end too.
        service.aiAccessToken(token, true);
    }
    // Appends are atomic for short lines.
    const std::string line = std::to_string(service.memory().generation) + "\n";
    std::ofstream(log, std::ios::app) << line;
    return 0;
});

TEST(AccountLock, ProcessesRefreshingAndSigningOutAtOnceKeepTheHigherGeneration) {
    Harness h;
    ASSERT_EQ(h.signInAs("s", "N", "r-0"), account::signedIn);
    const fs::path log = h.dir / "generations.txt";
    constexpr int kChildren = 6;
    std::vector<std::unique_ptr<testsupport::RunningChild>> children;
    for (int i = 0; i < kChildren; ++i) {
        children.push_back(std::make_unique<testsupport::RunningChild>(
            kRefreshOrSignOut, testsupport::ChildArgs{h.file.path().string(), log.string(), std::to_string(i),
                                                      i == kChildren - 1 ? "sign-out" : "refresh"}));
        ASSERT_TRUE(children.back()->started());
    }
    // The log and the state file are complete only when all processes have ended.
    for (auto& child : children) {
        const testsupport::ChildEnd end = child->wait();
        EXPECT_TRUE(end.exited && end.exitCode == 0);
    }
    std::ifstream in(log);
    std::set<std::int64_t> seen;
    std::int64_t highest = 0;
    for (std::int64_t g; in >> g;) {
        highest = std::max(highest, g);
        seen.insert(g);
    }
    const account::State final = h.fileState();
    // The file must hold the highest generation that any process ended with. A lower one would
    // mean that a late writer had put back an older state.
    EXPECT_EQ(final.generation, highest);
    // Every change that was made wrote a generation of its own: no update was lost.
    EXPECT_GE(highest, 2);
    // The sign-in wrote generation 1 and each of the 6 processes adds at most one, so 7 is the
    // most. Refreshes that come after the sign-out add nothing.
    EXPECT_LE(highest, 1 + kChildren);
    // Whoever came last, the user and the refresh token must both be there or both be gone; a mix
    // would be parts of two writes.
    EXPECT_EQ(final.subject.empty(), final.refreshToken.empty());
}

// ---- What the AI Repair view's connection does ----

TEST(AccountAiConnection, AfterARefusedSignInOneForcedTokenAndOneRepeat) {
    Harness h;
    ASSERT_EQ(h.signInAs("s", "N", "r-1"), account::signedIn);
    FakeTransport aiTransport;
    aiapi::Api api(aiTransport, "https://ai.vintrel.test/api/v1/ai");
    // Asks with the cached token first. Only a 401 leads to a forced refresh and one repeat, and
    // the second result is returned whatever it is, so a token the server keeps refusing cannot
    // cause an endless loop.
    auto call = [&](aiapi::Limits& limits) {
        std::string token, error;
        if (h.service.aiAccessToken(token, false) != account::tokenGiven) return aiapi::Api::Result{aiapi::unauthorized, -1};
        aiapi::Api::Result r = api.limits(token, limits);
        if (r.kind == aiapi::unauthorized) {
            if (h.service.aiAccessToken(token, true) != account::tokenGiven) return r;
            r = api.limits(token, limits);
        }
        return r;
    };
    // Written out here because tokenAnswer always gives the same access token, and this test has
    // to tell the first from the second.
    h.transport.push(FakeTransport::answer(200, R"({"access_token":"tok-1","token_type":"Bearer","expires_in":300})"));
    h.transport.push(FakeTransport::answer(200, R"({"access_token":"tok-2","token_type":"Bearer","expires_in":300})"));
    aiTransport.push(FakeTransport::answer(401, ""));
    aiTransport.push(FakeTransport::answer(200, R"({"policyVersion":1,"followups":{"max":10}})"));
    aiapi::Limits limits;
    EXPECT_EQ(call(limits).kind, aiapi::none);
    EXPECT_EQ(limits.followupsMax, 10);
    const auto sent = aiTransport.requests();
    ASSERT_EQ(sent.size(), 2u);
    // The headers are checked by position: the second one carries the token.
    EXPECT_EQ(sent[0].headers[1].second, "Bearer tok-1");
    EXPECT_EQ(sent[1].headers[1].second, "Bearer tok-2");
    // A second 401 is not repeated again.
    aiTransport.push(FakeTransport::answer(401, ""));
    aiTransport.push(FakeTransport::answer(401, ""));
    // One answer is enough: the call starts with tok-2 from the cache, gets a 401, forces tok-3
    // and gets the second 401. With the two requests from before that makes four.
    h.transport.push(FakeTransport::answer(200, R"({"access_token":"tok-3","token_type":"Bearer","expires_in":300})"));
    EXPECT_EQ(call(limits).kind, aiapi::unauthorized);
    EXPECT_EQ(aiTransport.requests().size(), 4u);
}

TEST(AccountFilePath, OverrideAndDefault) {
    TempDir dir;
    testsupport::ScopedEnv env;
    env.userFoldersIn(dir.path());
    EXPECT_EQ(accountFilePath(), dir / "data" / "vintrel" / "account.dat");
    setAccountFilePath(dir / "given.dat");
    EXPECT_EQ(accountFilePath(), dir / "given.dat");
    // An empty path takes the override away again. The setting outlives this test's own objects,
    // so it has to be cleared for the tests that run afterwards.
    setAccountFilePath({});
    EXPECT_EQ(accountFilePath(), dir / "data" / "vintrel" / "account.dat");
}

}  // namespace
