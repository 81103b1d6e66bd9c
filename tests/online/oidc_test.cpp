/*
 * Checks the desktop sign-in from the redirect to the verified identity. The query and callback
 * tests feed strings to the parsers, and the listener tests run the wait on a second thread while
 * the test plays the browser over real loopback sockets. The token tests script the server's
 * replies through FakeTransport and compare the exact requests. The ID token tests sign claims
 * with a test key and verify them against a fixed clock, so no result depends on the real date.
 * Many checks are tables in which a row changes one thing and names the result expected for it.
 */
#include "online/oidc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "foundation/crypto.h"
#include "support/fake_transport.h"
#include "support/oidc_fixture.h"
#include "support/sockets.h"

namespace {

namespace sockets = testsupport::sockets;
using nlohmann::json;
using testsupport::browserRequest;
using testsupport::FakeTransport;
using testsupport::RealmKey;

constexpr const char* kIssuer = "https://id.vintrel.test/realms/vintrel";
// The claims are placed around this fixed second and it is handed to the verifier as the present
// time, so expiry limits can be tested to the exact second.
constexpr std::int64_t kNow = 1800000000;

oidc::Config config() {
    oidc::Config c;
    c.issuer = kIssuer;
    return c;
}

const RealmKey& realm() {
    // Built once, on first use, and shared by the ID token tests. The tables also write the id
    // "key-1" by hand into headers and into a second key, so those must change along with it.
    static RealmKey key("key-1");
    return key;
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// ---- Query decoding and the redirect ----

TEST(OidcQuery, DecodingTable) {
    // A percent sign needs two hex digits after it, in either case, and a plus becomes a space.
    // Wherever decoding fails, the output is expected to be empty. The "%00x" row gives its
    // expected string an explicit length of 2, because a plain literal would end at the zero byte.
    struct Case {
        const char* in;
        bool ok;
        std::string out;
    } cases[] = {
        {"a+b", true, "a b"},     {"%41%62", true, "Ab"},    {"%2f%2F", true, "//"}, {"%00x", true, std::string("\0x", 2)},
        {"%", false, ""},         {"%4", false, ""},         {"%g1", false, ""},     {"abc%", false, ""},
        {"plain", true, "plain"}, {"%e2%82%ac", true, "\xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        bool ok = false;
        const std::string out = oidc::urlDecode(c.in, ok);
        EXPECT_EQ(ok, c.ok) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(OidcQuery, ParseQueryTable) {
    // Empty pieces between ampersands are skipped, so "&a=1&" holds one entry. An empty name
    // fails, and so does a repeated one. Names are compared after decoding: "%61" is "a", which
    // makes "%61=1&a=2" a duplicate.
    struct Case {
        const char* in;
        bool ok;
        std::size_t count;
    } cases[] = {
        {"", true, 0},          {"a=1&b=2", true, 2},  {"a=1&&b", true, 2},  {"&a=1&", true, 1},
        {"a=1&a=2", false, 0},  {"=1", false, 0},      {"a=%4", false, 0},   {"%61=1&a=2", false, 0},
        {"a==b", true, 1},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> m;
        EXPECT_EQ(oidc::parseQuery(c.in, m), c.ok) << c.in;
        // The map's size is compared for accepted input only; what a refused query leaves in the
        // map is not pinned here.
        if (c.ok) {
            EXPECT_EQ(m.size(), c.count) << c.in;
        }
    }
    // Only the first equals sign splits a pair, so "a==b" gives "a" the value "=b". A name without
    // an equals sign is kept with an empty value.
    std::map<std::string, std::string> m;
    ASSERT_TRUE(oidc::parseQuery("a==b&flag", m));
    EXPECT_EQ(m["a"], "=b");
    EXPECT_EQ(m["flag"], "");
}

TEST(OidcCallback, ParseCallbackTable) {
    const std::string state = "S1";
    // The rows fix the order of the checks: path, then a readable query, then state, then error,
    // then code. An error parameter wins even when it is empty and a code stands beside it. The
    // code "a+b" decodes to "a b" and is refused for its space.
    struct Case {
        const char* target;
        oidc::CallbackResult result;
        const char* code;
    } cases[] = {
        {"/callback?state=S1&code=abc", oidc::callbackCode, "abc"},
        {"/callbackX?state=S1&code=abc", oidc::callbackWrongPath, ""},
        {"/other", oidc::callbackWrongPath, ""},
        {"/callback", oidc::callbackMalformed, ""},
        {"/callback?state=S1&state=S1&code=a", oidc::callbackMalformed, ""},
        {"/callback?code=abc", oidc::callbackWrongState, ""},
        {"/callback?state=S2&code=abc", oidc::callbackWrongState, ""},
        {"/callback?state=S1&error=access_denied", oidc::callbackError, ""},
        {"/callback?state=S1&error=&code=abc", oidc::callbackError, ""},
        {"/callback?state=S1", oidc::callbackMalformed, ""},
        {"/callback?state=S1&code=a+b", oidc::callbackMalformed, ""},
        {"/callback?state=S1&code=", oidc::callbackMalformed, ""},
    };
    for (const auto& c : cases) {
        std::string code;
        EXPECT_EQ(oidc::parseCallback(c.target, state, code), c.result) << c.target;
        // Compared for each row, so a code handed out together with any result other than
        // callbackCode would fail here.
        EXPECT_EQ(code, c.code) << c.target;
    }
    std::string code;
    // An empty expected state must not match an empty state in the redirect, or a sign-in without
    // a state would accept any answer that leaves the value blank.
    EXPECT_EQ(oidc::parseCallback("/callback?state=&code=x", "", code), oidc::callbackWrongState);
    // The longest accepted code is 16384 characters. 16385 are refused, and substr(1) drops one of
    // them to land exactly on the limit.
    const std::string longCode(16385, 'c');
    EXPECT_EQ(oidc::parseCallback("/callback?state=S1&code=" + longCode, state, code), oidc::callbackMalformed);
    EXPECT_EQ(oidc::parseCallback("/callback?state=S1&code=" + longCode.substr(1), state, code), oidc::callbackCode);

    // This asks only whether the answer belongs to the waiting sign-in, not whether it is usable:
    // the same target, having neither code nor error, is malformed to parseCallback. A repeated
    // state and a mere prefix of the state are both turned down.
    EXPECT_TRUE(oidc::isOwnCallback("/callback?state=S1", state));
    EXPECT_FALSE(oidc::isOwnCallback("/callback", state));
    EXPECT_FALSE(oidc::isOwnCallback("/callback?state=S1", ""));
    EXPECT_FALSE(oidc::isOwnCallback("/callbackX?state=S1", state));
    EXPECT_FALSE(oidc::isOwnCallback("/callback?state=S1&state=S1", state));
    EXPECT_FALSE(oidc::isOwnCallback("/callback?state=S", state));
}

TEST(OidcContext, AuthorizationAddressAndRandomValues) {
    oidc::SignInContext context;
    // 0 and 65536 lie just outside the range of usable TCP ports, 1 to 65535, and no context is
    // made for them.
    EXPECT_FALSE(oidc::newSignInContext(0, context));
    EXPECT_FALSE(oidc::newSignInContext(65536, context));
    ASSERT_TRUE(oidc::newSignInContext(49152, context));
    // 43 characters is the length 32 bytes take in unpadded base64url (256 bits at 6 bits each,
    // rounded up). It is also the shortest code verifier that PKCE permits.
    EXPECT_EQ(context.state.size(), 43u);
    EXPECT_EQ(context.nonce.size(), 43u);
    EXPECT_EQ(context.codeVerifier.size(), 43u);
    EXPECT_NE(context.state, context.nonce);
    // The challenge is computed again from the verifier. If the two did not belong together, the
    // server would refuse the code exchange.
    std::string challenge;
    ASSERT_TRUE(pkceChallenge(context.codeVerifier, challenge));
    EXPECT_EQ(context.codeChallenge, challenge);
    EXPECT_EQ(context.redirectUri, "http://127.0.0.1:49152/callback");

    // Hand-filled values replace the random ones so that the whole address can be compared. Spaces
    // in the scope become %20 rather than a plus, colons and slashes are encoded too, and the "-"
    // and "_" in state and nonce stay as they are.
    oidc::SignInContext fixed{"st-1", "no_1", "ver", "CH", "http://127.0.0.1:5/callback"};
    EXPECT_EQ(oidc::authorizationUrl(config(), fixed),
              std::string(kIssuer) +
                  "/protocol/openid-connect/auth?response_type=code&client_id=vintrel-desktop&redirect_uri=http%3A%2F%2F"
                  "127.0.0.1%3A5%2Fcallback&scope=openid%20offline_access%20ai%3Arepair&state=st-1&nonce=no_1&code_"
                  "challenge=CH&code_challenge_method=S256");
}

TEST(OidcPages, PageBytesAndEscaping) {
    // The apostrophe is left alone, so text escaped this way suits element content and
    // double-quoted attributes but not single-quoted ones.
    EXPECT_EQ(oidc::escapeHtml("a\"b&c<d>e'f"), "a&quot;b&amp;c&lt;d&gt;e'f");
    const std::string body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Not found</title></head><body "
        "style=\"font-family:Segoe UI,sans-serif;margin:3em\"><h1>Not found</h1><p></p></body></html>";
    // The response is compared byte for byte, with Content-Length taken from the body above, so a
    // change to the page's style or wording must be made here as well. With an empty message the
    // paragraph is still there, only empty.
    EXPECT_EQ(oidc::pageResponse("404 Not Found", "Not found", ""),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) +
                  "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + body);
    EXPECT_NE(oidc::pageResponse("200 OK", "<T>", "x&y").find("<title>&lt;T&gt;</title>"), std::string::npos);
    // "!" (0x21) and "~" (0x7e) are the two ends of the visible ASCII range. The space and 0x7f
    // lie one step outside it, and an empty token is refused as well.
    EXPECT_TRUE(oidc::isPlainToken("!~"));
    EXPECT_FALSE(oidc::isPlainToken(""));
    EXPECT_FALSE(oidc::isPlainToken("a b"));
    EXPECT_FALSE(oidc::isPlainToken("\x7f"));
}

// ---- The loopback listener ----

struct Waiter {
    oidc::LoopbackListener listener;
    std::string target;
    // Set by the test thread while the waiting thread reads it, hence atomic.
    std::atomic<bool> cancel{false};
    // Declared last so that it is destroyed first. The destructor of a future from std::async
    // blocks until its task has ended, which keeps the members above alive while the other thread
    // uses them. A test that leaves early can therefore stay here until the timeout.
    std::future<bool> done;

    explicit Waiter(std::int64_t timeoutMs = 20000, const std::string& state = "S1") {
        // The socket listens before the thread starts, so a client may connect at once. A failure
        // is only recorded here, because the fatal assertions cannot be used in a constructor.
        EXPECT_TRUE(oidc::listen(listener));
        // The state is captured by value: the parameter may refer to a temporary that is gone when
        // the constructor returns, while the thread goes on using it.
        done = std::async(std::launch::async, [this, timeoutMs, state] {
            return oidc::waitForCallback(listener, target, timeoutMs, &cancel,
                                         [state](const std::string& t) { return oidc::isOwnCallback(t, state); });
        });
    }
    int port() const { return listener.port; }
};

// The stray-request test compares whole responses with these two pages. They come from
// pageResponse, whose own bytes PageBytesAndEscaping checks.
std::string notFoundPage() { return oidc::pageResponse("404 Not Found", "Not found", ""); }
std::string notThisPage() {
    return oidc::pageResponse("400 Bad Request", "Not this sign-in",
                              "This answer does not belong to the sign-in that is waiting.");
}

TEST(OidcListener, StrayRequestsGetTheirPagesAndTheRightOneIsHeld) {
    Waiter w;
    ASSERT_GT(w.port(), 0);
    // A wrong path, a wrong method or bytes that are no request get the not-found page, even when
    // the state is right. Only a GET for the callback path with a missing or foreign state gets
    // the page about another sign-in.
    EXPECT_EQ(browserRequest(w.port(), "GET /favicon.ico HTTP/1.1\r\nHost: x"), notFoundPage());
    EXPECT_EQ(browserRequest(w.port(), "GET /callback HTTP/1.1"), notThisPage());
    EXPECT_EQ(browserRequest(w.port(), "GET /callback?state=OTHER&code=x HTTP/1.1"), notThisPage());
    EXPECT_EQ(browserRequest(w.port(), "POST /callback?state=S1&code=x HTTP/1.1"), notFoundPage());
    EXPECT_EQ(browserRequest(w.port(), "GET /callbackX?state=S1 HTTP/1.1"), notFoundPage());
    EXPECT_EQ(browserRequest(w.port(), std::string(10000, 'A')), notFoundPage());
    // A browser that closes before its answer does not end the program.
    for (int i = 0; i < 3; ++i) {
        const auto fd = sockets::connectToLoopback(w.port());
        ASSERT_NE(fd, sockets::kNoSocket);
        const std::string head = "GET /favicon.ico HTTP/1.1\r\n\r\n";
        sockets::send(fd, head.data(), static_cast<int>(head.size()));
        sockets::closeAbruptly(fd);
    }
    // The wait must still be running after all of these requests. A stray one that ended it would
    // have made the future ready by now.
    EXPECT_EQ(w.done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    // The browser needs its own thread, because its answer comes only with the respond call below.
    // Asked on this thread, it would block the test for good.
    auto page = std::async(std::launch::async, [&] {
        return browserRequest(w.port(), "GET /callback?state=S1&error=access_denied HTTP/1.1");
    });
    // Getting the result also makes it right to read the target here, since the waiting thread has
    // finished with it.
    ASSERT_TRUE(w.done.get());
    EXPECT_EQ(w.target, "/callback?state=S1&error=access_denied");
    std::string code;
    // A refusal by the user still ends the wait, because it carries the right state. Telling an
    // error from a code is left to parseCallback.
    EXPECT_EQ(oidc::parseCallback(w.target, "S1", code), oidc::callbackError);
    oidc::respond(w.listener, false, "Not signed in", "Try <again>");
    // The raw text is passed on both sides and pageResponse does the escaping. Escaping it
    // beforehand in respond would turn "<" into "&amp;lt;" and fail here.
    EXPECT_EQ(page.get(), oidc::pageResponse("400 Bad Request", "Not signed in", "Try <again>"));
    // Answering closes the held connection and sets its descriptor below zero; closing the
    // listener does the same to the listening socket and puts the port back to 0.
    EXPECT_LT(w.listener.connectionFd, 0);
    oidc::closeListener(w.listener);
    EXPECT_EQ(w.listener.port, 0);
    EXPECT_LT(w.listener.listenFd, 0);
}

TEST(OidcListener, AnotherLocalAddressGetsNoAnswer) {
    Waiter w(20000);
    const auto fd = sockets::connectToLoopback(w.port(), "127.0.0.2");
    ASSERT_NE(fd, sockets::kNoSocket);
    // The path, state and code are all what the listener waits for, so the other address is the
    // only thing that can turn this request away.
    const std::string head = "GET /callback?state=S1&code=x HTTP/1.1\r\n\r\n";
    sockets::send(fd, head.data(), static_cast<int>(head.size()));
    char buffer[64];
    // A socket also becomes readable when the other end closes it, so the receive tells the two
    // apart: 0 is an orderly close, a negative value a reset, and anything above 0 would be an
    // answer.
    ASSERT_EQ(sockets::waitReadable(fd, 5000), 1);
    EXPECT_LE(sockets::receive(fd, buffer, sizeof buffer), 0);  // closed without a byte
    sockets::close(fd);
    EXPECT_EQ(w.done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Ends the wait now, where the timeout would take up to 20 seconds.
    w.cancel = true;
    EXPECT_FALSE(w.done.get());
}

TEST(OidcListener, CancelEndsTheWaitWithinASecond) {
    Waiter w(60000);
    // Gives the other thread time to get into its wait, so the cancel meets a running wait and not
    // one that is just starting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    w.cancel = true;
    EXPECT_FALSE(w.done.get());
    EXPECT_LT(since(start).count(), 1000);
}

TEST(OidcListener, ATricklingClientDoesNotOutlastTheDeadlineOrCancel) {
    for (bool useCancel : {false, true}) {
        // One byte every 100 ms keeps the connection busy without ever finishing a request. A time
        // limit counted afresh for each read would never run out, so the limit has to cover the
        // whole wait.
        Waiter w(useCancel ? 60000 : 1500);
        const auto fd = sockets::connectToLoopback(w.port());
        ASSERT_NE(fd, sockets::kNoSocket);
        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            while (!stop) {
                sockets::send(fd, "G", 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        if (useCancel) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            w.cancel = true;
        }
        EXPECT_FALSE(w.done.get());
        // The deadline run has 1500 ms and must be over by 2800. The cancel comes at about 700 ms
        // and must have worked by 1800, long before that run's 60 second timeout.
        EXPECT_LT(since(start).count(), useCancel ? 1800 : 2800);
        // The client goes on sending until the wait has ended, and only then stops. The thread is
        // joined before the socket is closed, so it cannot write to a descriptor that is no longer
        // its own.
        stop = true;
        trickle.join();
        sockets::close(fd);
    }
}

TEST(OidcListener, DeadlinePassesWithNothingArriving) {
    Waiter w(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(w.done.get());
    EXPECT_LT(since(start).count(), 1000);
    // A listener that was never opened makes the wait return false, here with a null cancel flag
    // and an empty filter.
    oidc::LoopbackListener closed;
    std::string target;
    EXPECT_FALSE(oidc::waitForCallback(closed, target, 1000, nullptr, {}));
}

// ---- Token requests ----

nethttp::Response answer(int status, std::string body) {
    // ok says that an exchange took place, whatever the status. The default-constructed Response
    // in the table below plays the missing connection.
    nethttp::Response r;
    r.ok = true;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TEST(OidcTokens, FormBodiesAndHeaders) {
    FakeTransport t;
    // Five calls follow but only three replies are scripted: with an empty refresh token, refresh
    // is rejected and logout succeeds, both without a request. The count of 3 below holds them to
    // that.
    for (int i = 0; i < 3; ++i) t.push(FakeTransport::answer(204, ""));
    oidc::SignInContext context{"s", "n", "verifier-1", "c", "http://127.0.0.1:7/callback"};
    oidc::TokenSet set;
    // The results of this call and the next are ignored, since an empty 204 holds no tokens. Only
    // the requests they send matter here.
    oidc::exchangeCode(t, config(), context, "code 1", set);
    oidc::refresh(t, config(), "rt/1", set, "openid ai:repair");
    EXPECT_EQ(oidc::logout(t, config(), "rt/1"), oidc::tokenOk);
    EXPECT_EQ(oidc::refresh(t, config(), "", set, "x"), oidc::tokenRejected);
    EXPECT_EQ(oidc::logout(t, config(), ""), oidc::tokenOk);
    const auto requests = t.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].url, std::string(kIssuer) + "/protocol/openid-connect/token");
    // Fields are compared in order and in encoded form: the space in "code 1" becomes %20 and the
    // slash in "rt/1" becomes %2F.
    EXPECT_EQ(requests[0].body,
              "grant_type=authorization_code&client_id=vintrel-desktop&code=code%201&redirect_uri=http%3A%2F%2F127.0.0."
              "1%3A7%2Fcallback&code_verifier=verifier-1");
    EXPECT_EQ(requests[0].headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}}));
    EXPECT_EQ(requests[0].maxResponse, 1048576u);
    EXPECT_EQ(requests[1].body,
              "grant_type=refresh_token&client_id=vintrel-desktop&refresh_token=rt%2F1&scope=openid%20ai%3Arepair");
    EXPECT_EQ(requests[2].url, std::string(kIssuer) + "/protocol/openid-connect/logout");
    EXPECT_EQ(requests[2].body, "client_id=vintrel-desktop&refresh_token=rt%2F1");
}

TEST(OidcTokens, PostTokenRequestResults) {
    // The lower-case "bearer" is deliberate input: the other rows use "Bearer", and both spellings
    // must pass.
    const std::string good = R"({"access_token":"A","refresh_token":"R","id_token":"I","token_type":"bearer","expires_in":300})";
    // Status comes before body: 503, 402 and 404 fail although their body is a good token answer.
    // An expiry that is a fraction or a string counts as 0 and the tokens are kept, while -1 and
    // one above the signed 64-bit maximum make the answer unreadable. A refresh may leave out the
    // refresh and ID tokens, an exchange may not leave out the refresh token, and one of the wrong
    // type is refused even in refresh mode.
    struct Case {
        const char* name;
        nethttp::Response response;
        bool refreshMode;
        oidc::TokenResult result;
        std::int64_t expiresIn;
    } cases[] = {
        {"ok", answer(200, good), false, oidc::tokenOk, 300},
        {"no connection", nethttp::Response{}, false, oidc::tokenNoExchange, 0},
        {"429", answer(429, ""), false, oidc::tokenServerTrouble, 0},
        {"503", answer(503, good), false, oidc::tokenServerTrouble, 0},
        {"invalid_grant", answer(400, R"({"error":"invalid_grant"})"), false, oidc::tokenRejected, 0},
        {"invalid_client 401", answer(401, R"({"error":"invalid_client"})"), false, oidc::tokenRejected, 0},
        {"unauthorized_client 403", answer(403, R"({"error":"unauthorized_client"})"), false, oidc::tokenRejected, 0},
        {"invalid_scope", answer(400, R"({"error":"invalid_scope"})"), true, oidc::tokenScopeRefused, 0},
        {"invalid_request", answer(400, R"({"error":"invalid_request"})"), false, oidc::tokenServerTrouble, 0},
        {"html 400", answer(400, "<html>"), false, oidc::tokenServerTrouble, 0},
        {"402", answer(402, good), false, oidc::tokenUnreadable, 0},
        {"404", answer(404, good), false, oidc::tokenUnreadable, 0},
        {"not json", answer(200, "nope"), false, oidc::tokenUnreadable, 0},
        {"array", answer(200, "[]"), false, oidc::tokenUnreadable, 0},
        {"fraction", answer(200, R"({"access_token":"A","refresh_token":"R","id_token":"I","token_type":"Bearer","expires_in":3600.5})"), false, oidc::tokenOk, 0},
        {"negative", answer(200, R"({"access_token":"A","refresh_token":"R","id_token":"I","token_type":"Bearer","expires_in":-1})"), false, oidc::tokenUnreadable, 0},
        {"max", answer(200, R"({"access_token":"A","refresh_token":"R","id_token":"I","token_type":"Bearer","expires_in":9223372036854775807})"), false, oidc::tokenOk, 9223372036854775807},
        {"beyond signed", answer(200, R"({"access_token":"A","refresh_token":"R","id_token":"I","token_type":"Bearer","expires_in":9223372036854775808})"), false, oidc::tokenUnreadable, 0},
        {"string expiry", answer(200, R"({"access_token":"A","refresh_token":"R","id_token":"I","token_type":"Bearer","expires_in":"60"})"), false, oidc::tokenOk, 0},
        {"mac type", answer(200, R"({"access_token":"A","refresh_token":"R","id_token":"I","token_type":"mac"})"), false, oidc::tokenUnreadable, 0},
        {"token with space", answer(200, R"({"access_token":"A B","refresh_token":"R","id_token":"I","token_type":"Bearer"})"), false, oidc::tokenUnreadable, 0},
        {"exchange without refresh", answer(200, R"({"access_token":"A","id_token":"I","token_type":"Bearer"})"), false, oidc::tokenUnreadable, 0},
        {"refresh without refresh", answer(200, R"({"access_token":"A","token_type":"Bearer","expires_in":60})"), true, oidc::tokenOk, 60},
        {"refresh with bad refresh", answer(200, R"({"access_token":"A","refresh_token":7,"token_type":"Bearer"})"), true, oidc::tokenUnreadable, 0},
    };
    for (const auto& c : cases) {
        FakeTransport t;
        FakeTransport::Reply reply;
        reply.response = c.response;
        if (!c.response.ok) reply.response.error = "no connection";
        t.push(reply);
        oidc::TokenSet set;
        // A marker that must survive each failed row, so a refused answer cannot leave half of its
        // values in a set the caller already holds.
        set.accessToken = "untouched";
        EXPECT_EQ(oidc::postTokenRequest(t, "https://x.test/t", {{"a", "b"}}, &set, c.refreshMode), c.result) << c.name;
        if (c.result == oidc::tokenOk) {
            EXPECT_EQ(set.accessToken, "A") << c.name;
            EXPECT_EQ(set.expiresIn, c.expiresIn) << c.name;
        } else {
            EXPECT_EQ(set.accessToken, "untouched") << c.name;
        }
    }
    // The logout form: no token set.
    for (auto [status, result] : {std::pair{200, oidc::tokenOk}, {204, oidc::tokenOk}, {302, oidc::tokenUnreadable}}) {
        FakeTransport t;
        // An empty body is enough for logout: 200 and 204 both succeed, while a redirect counts as
        // unreadable.
        t.push(FakeTransport::answer(status, ""));
        EXPECT_EQ(oidc::logout(t, config(), "rt"), result) << status;
    }
}

// ---- The ID token ----

json claims(const std::string& nonce = "N1") {
    // Valid as it stands: issued 10 seconds before the fixed clock and expiring 300 seconds after
    // it. Each test then spoils only what it is about.
    return {{"iss", kIssuer}, {"aud", "vintrel-desktop"}, {"sub", "user-1"}, {"nonce", nonce},
            {"exp", kNow + 300},  {"iat", kNow - 10},      {"preferred_username", "Ann"}};
}

oidc::IdTokenResult check(const std::string& token, const std::string& keySet, oidc::Identity* identity = nullptr,
                          const std::string& nonce = "N1") {
    oidc::Identity id;
    // The last argument is the leeway in seconds, which sets the 60 and 61 second limits in the
    // table below.
    const auto r = oidc::verifyIdToken(token, keySet, config(), nonce, kNow, id, 60);
    if (identity) *identity = id;
    return r;
}

TEST(OidcIdToken, ResultsTable) {
    const RealmKey& key = realm();
    const std::string keys = key.keySet();
    // It has the same id as the realm's key but is a different key. The lookup therefore succeeds
    // and the failure has to come from the signature.
    RealmKey other("key-1");
    // The payload is taken by value, so each row changes its own copy. A null value removes the
    // claim instead of storing a JSON null, which is how the rows for missing claims are made.
    auto with = [](json payload, const char* name, json value) {
        if (value.is_null()) payload.erase(name); else payload[name] = value;
        return payload;
    };
    // The leeway is inclusive: exp at kNow - 60 still passes and kNow - 61 is expired; iat at kNow
    // + 60 passes and kNow + 61 does not. Tokens from the future also give idExpired, as there is
    // no separate result for them.
    struct Case {
        const char* name;
        std::string token;
        std::string keySet;
        oidc::IdTokenResult result;
    } cases[] = {
        {"valid", key.token(claims()), keys, oidc::idValid},
        {"keys not a set", key.token(claims()), "[]", oidc::idNoKeys},
        {"keys without array", key.token(claims()), R"({"keys":{}})", oidc::idNoKeys},
        {"two parts", "a.b", keys, oidc::idUnreadable},
        {"padding", key.token(claims()) + "=", keys, oidc::idUnreadable},
        {"HS256", key.sign({{"alg", "HS256"}, {"kid", "key-1"}}, claims()), keys, oidc::idUnreadable},
        {"no kid", key.sign({{"alg", "RS256"}}, claims()), keys, oidc::idUnreadable},
        {"unknown kid", key.sign({{"alg", "RS256"}, {"kid", "key-9"}}, claims()), keys, oidc::idNoKey},
        {"other key", other.token(claims()), keys, oidc::idBadSignature},
        {"wrong issuer", key.token(with(claims(), "iss", "https://evil.test/realms/vintrel")), keys, oidc::idBadIssuer},
        {"no issuer", key.token(with(claims(), "iss", nullptr)), keys, oidc::idBadIssuer},
        {"wrong audience", key.token(with(claims(), "aud", "other")), keys, oidc::idBadAudience},
        {"audience array", key.token(with(claims(), "aud", json::array({"x", "vintrel-desktop"}))), keys, oidc::idBadAudience},
        {"expired beyond leeway", key.token(with(claims(), "exp", kNow - 61)), keys, oidc::idExpired},
        {"expired within leeway", key.token(with(claims(), "exp", kNow - 60)), keys, oidc::idValid},
        {"issued in the future", key.token(with(claims(), "iat", kNow + 61)), keys, oidc::idExpired},
        {"issued just ahead", key.token(with(claims(), "iat", kNow + 60)), keys, oidc::idValid},
        {"not yet valid", key.token(with(claims(), "nbf", kNow + 61)), keys, oidc::idExpired},
        {"wrong nonce", key.token(claims("N2")), keys, oidc::idBadNonce},
        {"no nonce", key.token(with(claims(), "nonce", nullptr)), keys, oidc::idBadNonce},
        {"no iat", key.token(with(claims(), "iat", nullptr)), keys, oidc::idOtherClaim},
        {"no exp", key.token(with(claims(), "exp", nullptr)), keys, oidc::idOtherClaim},
        {"exp a string", key.token(with(claims(), "exp", "soon")), keys, oidc::idOtherClaim},
        {"subject 256", key.token(with(claims(), "sub", std::string(256, 's'))), keys, oidc::idOtherClaim},
        {"subject empty", key.token(with(claims(), "sub", "")), keys, oidc::idOtherClaim},
        {"wrong azp", key.token(with(claims(), "azp", "other")), keys, oidc::idBadAudience},
        // Several faults: the signature first, then expiry before issuer, audience and nonce.
        {"expired and wrong issuer", key.token(with(with(claims(), "exp", kNow - 100), "iss", "x")), keys, oidc::idExpired},
        {"other key and expired", other.token(with(claims(), "exp", kNow - 100)), keys, oidc::idBadSignature},
        {"issuer before audience", key.token(with(with(claims(), "iss", "x"), "aud", "y")), keys, oidc::idBadIssuer},
        {"audience before nonce", key.token(with(claims("N2"), "aud", "y")), keys, oidc::idBadAudience},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.token, c.keySet), c.result) << c.name;

    oidc::Identity id;
    EXPECT_EQ(oidc::verifyIdToken(key.token(claims()), keys, config(), "", kNow, id, 60), oidc::idBadNonce);
    // Several audiences pass only with an azp that names this client; the table refuses the same
    // array without one. An array holding just this client needs no azp.
    EXPECT_EQ(check(key.token(with(with(claims(), "aud", json::array({"x", "vintrel-desktop"})), "azp", "vintrel-desktop")), keys),
              oidc::idValid);
    EXPECT_EQ(check(key.token(with(claims(), "aud", json::array({"vintrel-desktop"}))), keys), oidc::idValid);
}

TEST(OidcIdToken, KeySelectionAndIdentity) {
    const RealmKey& key = realm();
    // The first key with the right id is for encryption; the second signs.
    json set = {{"keys", json::array({key.jwk("enc"), key.jwk("sig")})}};
    oidc::Identity id;
    EXPECT_EQ(check(key.token(claims()), set.dump(), &id), oidc::idValid);
    EXPECT_EQ(id.subject, "user-1");
    EXPECT_EQ(id.displayName, "Ann");
    // The walk stops at the first matching key even when it cannot be built.
    json broken = key.jwk();
    // "!!" is not base64url, so the modulus cannot be read. The intact copy of the key behind it
    // is not tried.
    broken["n"] = "!!";
    set = {{"keys", json::array({broken, key.jwk()})}};
    EXPECT_EQ(check(key.token(claims()), set.dump()), oidc::idNoKey);
    set = {{"keys", json::array({key.jwk("")})}};
    EXPECT_EQ(check(key.token(claims()), set.dump()), oidc::idValid);

    json payload = claims();
    // The name is cut to 200 bytes without splitting a character. In the next payload the two-byte
    // letter would occupy bytes 200 and 201, so it is dropped whole and 199 remain.
    payload["preferred_username"] = std::string(250, 'a');
    ASSERT_EQ(check(key.token(payload), key.keySet(), &id), oidc::idValid);
    EXPECT_EQ(id.displayName, std::string(200, 'a'));
    payload["preferred_username"] = std::string(199, 'a') + "\xc3\xa9" + "zz";
    ASSERT_EQ(check(key.token(payload), key.keySet(), &id), oidc::idValid);
    EXPECT_EQ(id.displayName, std::string(199, 'a'));
    // A missing name leaves the display name empty and the token valid. The subject is stricter:
    // 255 characters pass here, while the table refuses 256 and an empty one.
    payload.erase("preferred_username");
    ASSERT_EQ(check(key.token(payload), key.keySet(), &id), oidc::idValid);
    EXPECT_EQ(id.displayName, "");
    payload["sub"] = std::string(255, 's');
    EXPECT_EQ(check(key.token(payload), key.keySet(), &id), oidc::idValid);
}

TEST(OidcIdToken, FetchKeysAsksTheRealm) {
    const RealmKey& key = realm();
    FakeTransport t;
    t.push(FakeTransport::answer(200, key.keySet()));
    // The body holds good keys, yet the status alone must lead to idNoKeys, just as the failed
    // connection after it does.
    t.push(FakeTransport::answer(500, key.keySet()));
    t.push(FakeTransport::failure("no connection"));
    oidc::Identity id;
    // The token expires at kNow + 300, so with 60 seconds of leeway this is the last second at
    // which it is still valid. No leeway is passed, which pins the one fetchKeys uses by itself.
    EXPECT_EQ(oidc::fetchKeys(t, key.token(claims()), config(), "N1", kNow + 60 + 300, id), oidc::idValid);
    EXPECT_EQ(oidc::fetchKeys(t, key.token(claims()), config(), "N1", kNow, id), oidc::idNoKeys);
    EXPECT_EQ(oidc::fetchKeys(t, key.token(claims()), config(), "N1", kNow, id), oidc::idNoKeys);
    const auto requests = t.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].url, std::string(kIssuer) + "/protocol/openid-connect/certs");
    EXPECT_EQ(requests[0].headers, (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}}));
}

TEST(OidcIdToken, StrictBase64) {
    std::string out;
    EXPECT_TRUE(oidc::base64UrlDecode("", out));
    // Two characters carry 12 bits: 8 for the byte and 4 spare, which must be zero. "YQ" leaves
    // them zero and "YR" sets the last one. A single character has only 6 bits, too few for a
    // byte.
    EXPECT_TRUE(oidc::base64UrlDecode("YQ", out));
    EXPECT_EQ(out, "a");
    EXPECT_FALSE(oidc::base64UrlDecode("YR", out));  // unused bits set
    EXPECT_FALSE(oidc::base64UrlDecode("YQ==", out));
    EXPECT_FALSE(oidc::base64UrlDecode("Y", out));
    EXPECT_FALSE(oidc::base64UrlDecode("a+b/", out));
    EXPECT_TRUE(oidc::base64UrlDecode("-_-_", out));
}

}  // namespace
