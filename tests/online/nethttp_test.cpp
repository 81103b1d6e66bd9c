/*
 * Checks an HTTPS client in two ways: its text helpers through tables of inputs and expected
 * results, and its transport through real connections to a server on the loopback interface. A
 * transport test queues scripted answers, sends requests through a transport built from the
 * server's route and the test CA, and then compares the response or the raw requests the server
 * recorded. Scripts are used up in the order they were pushed, so a push has to come before the
 * request it answers. Failures are told apart by exact error texts, which makes the wording part
 * of the contract. The last test turns to the server itself and times its destruction while a
 * client is still connected.
 */
#include "online/nethttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/memory.h"
#include "support/sockets.h"
#include "support/test_pki.h"
#include "support/tls_server.h"

namespace {

using nethttp::Request;
using nethttp::Response;
using testsupport::answer;
using testsupport::ServerScript;
using testsupport::ServerStep;
using testsupport::TlsTestServer;

// Requests for this name reach the loopback server because the transport is built from
// server.route(). Paths are appended directly, so they start with a slash, or with a port as in
// ":8443/token".
constexpr const char* kHost = "https://updates.vintrel.test";

// ---------------------------------------------------------------- text helpers

TEST(ParseUrl, Table) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* path;
    };
    // Accepted rows pin down what is kept and what is changed: the scheme matches in either case,
    // the host keeps its case, a missing path becomes "/", and a fragment is dropped. Dot
    // segments, percent escapes and raw UTF-8 bytes stay as written, so "/a/./b/../c" is not
    // shortened. Ports run from 1 to 65535.
    const Case cases[] = {
        {"https://example.org", true, "example.org", 443, "/"},
        {"HTTPS://Example.ORG/a", true, "Example.ORG", 443, "/a"},
        {"https://h.example?q=1", true, "h.example", 443, "/?q=1"},
        {"https://h.example/p?q#frag", true, "h.example", 443, "/p?q"},
        {"https://h.example#frag", true, "h.example", 443, "/"},
        {"https://h.example:8443/x", true, "h.example", 8443, "/x"},
        {"https://h.example:1/", true, "h.example", 1, "/"},
        {"https://h.example:65535", true, "h.example", 65535, "/"},
        {"https://h.example/a/./b/../c%2F\xc3\xa9", true, "h.example", 443, "/a/./b/../c%2F\xc3\xa9"},
        {"http://h.example/", false, "", 0, ""},
        {"https://", false, "", 0, ""},
        {"https:/", false, "", 0, ""},
        {"https://user@h.example/", false, "", 0, ""},
        {"https://h.example:/", false, "", 0, ""},
        {"https://h.example:0/", false, "", 0, ""},
        {"https://h.example:65536/", false, "", 0, ""},
        {"https://h.example:123456/", false, "", 0, ""},
        {"https://h.example:8a/", false, "", 0, ""},
        {"https://[::1]/", false, "", 0, ""},
        {"https://h_x.example/", false, "", 0, ""},
        {"https://h%41.example/", false, "", 0, ""},
        {"https://h.example/a b", false, "", 0, ""},
        {"https://h.example/a\tb", false, "", 0, ""},
        {"https://h.example/a\x7f", false, "", 0, ""},
        {"https://:443/", false, "", 0, ""},
        {"https:///path", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parts = nethttp::parseUrl(c.url);
        EXPECT_EQ(parts.ok, c.ok);
        // For refused addresses the host, port and path in the table are placeholders and are not
        // compared.
        if (c.ok) {
            EXPECT_EQ(parts.host, c.host);
            EXPECT_EQ(parts.port, c.port);
            EXPECT_EQ(parts.path, c.path);
        }
    }
}

TEST(ParseRetryAfter, Table) {
    // Plain digits up to 86400, one day in seconds, give their value, and leading zeros are
    // accepted. Anything else gives -1: 86401, an empty string, a sign, a leading space, a
    // fraction or the HTTP date form.
    const std::map<std::string, int> cases = {
        {"120", 120},  {"000", 0},   {"86400", 86400}, {"86401", -1}, {"", -1},
        {"123456", -1}, {" 12", -1}, {"1.5", -1},      {"-1", -1},    {"Wed, 21 Oct 2015 07:28:00 GMT", -1},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(nethttp::parseRetryAfter(text), value) << text;
}

TEST(FormEncode, PairsAndBytes) {
    // A space becomes %20 and not a plus sign. The separators inside a name or value are escaped,
    // so "c&d" cannot be read as a second pair, and a UTF-8 letter of two bytes gives two escapes.
    EXPECT_EQ(nethttp::formEncode({{"a b", "c&d"}, {"x", "\xc3\xa9"}}), "a%20b=c%26d&x=%C3%A9");
    EXPECT_EQ(nethttp::formEncode({}), "");
    EXPECT_EQ(nethttp::percentEncode("AZaz09-._~+/=?%"), "AZaz09-._~%2B%2F%3D%3F%25");
    // The explicit length keeps the zero byte; built from the bare literal, the string would end
    // before it and be empty.
    EXPECT_EQ(nethttp::percentEncode(std::string("\0\xff", 2)), "%00%FF");
}

TEST(TextConversion, StrictBothWays) {
    // The wide literal holds the last character as one unit or as a surrogate pair, depending on
    // the width of wchar_t, so comparing with a literal works for both.
    EXPECT_EQ(nethttp::utf8ToWide("a\xc3\xa9\xf0\x9f\x98\x80"), std::wstring(L"a\u00e9\U0001F600"));
    EXPECT_EQ(nethttp::wideToUtf8(L"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
    // One bad sequence empties the whole result, even after valid text such as "ok". The inputs
    // are a cut-off sequence, an overlong form and an encoded surrogate. Since empty input also
    // gives an empty result, a caller cannot tell the two apart by the result alone.
    EXPECT_EQ(nethttp::utf8ToWide("ok\xc3"), L"");
    EXPECT_EQ(nethttp::utf8ToWide("\xc0\xaf"), L"");
    EXPECT_EQ(nethttp::utf8ToWide("\xed\xa0\x80"), L"");
    EXPECT_EQ(nethttp::wideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "");
    EXPECT_EQ(nethttp::utf8ToWide(""), L"");
}

// ---------------------------------------------------------------- the loopback server

// The request line and the header lines of a raw request, and its body.
struct RawRequest {
    std::string line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Header order and repeated names survive because the headers go into a vector and not a map.
// Without a blank line to end the head, the result stays empty.
RawRequest splitRaw(const std::string& raw) {
    RawRequest r;
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return r;
    r.body = raw.substr(headEnd + 4);
    std::size_t at = 0;
    bool first = true;
    // The bound takes in the line break of the last header and leaves out the blank line. In "GET
    // / HTTP/1.1\r\nA: b\r\n\r\n" headEnd is 20; after "A: b" the position is 22, which equals
    // headEnd + 2, and the loop ends.
    while (at < headEnd + 2) {
        const auto eol = raw.find("\r\n", at);
        const std::string line = raw.substr(at, eol - at);
        at = eol + 2;
        if (first) {
            r.line = line;
            first = false;
            continue;
        }
        const auto colon = line.find(':');
        std::string value = colon + 1 < line.size() ? line.substr(colon + 1) : "";
        // At most one space is removed, so extra padding sent by the client would still show up in
        // a comparison.
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    return r;
}

// GoogleTest builds a new fixture for each test, so recorded requests and connection counts do not
// carry over from one test to the next.
class Loopback : public ::testing::Test {
protected:
    // Declared before the server because the server's initialiser reads pki.server; members are
    // built in order of declaration and destroyed in reverse.
    testsupport::TestPki pki;
    TlsTestServer server{pki.server};

    // Tests that provoke silence or large transfers pass a stall limit of one to three seconds. A
    // transport held in a test body is destroyed before the fixture's server.
    nethttp::WinHttpTransport transport(long stallSeconds = 0) {
        return nethttp::WinHttpTransport(server.route(pki.ca, stallSeconds));
    }
    // The default cap of 1048576 bytes is 1 MiB; tests of the size limit pass their own.
    static Request get(const std::string& path, std::uint64_t max = 1048576) {
        Request r;
        r.method = "GET";
        r.url = std::string(kHost) + path;
        r.maxResponse = max;
        return r;
    }
};

TEST_F(Loopback, SendsExactlyTheCallersRequest) {
    // All three answers are queued first and then used by the GET, the POST and the DELETE in
    // turn, through the same transport.
    server.push(answer(200, "{}", {"Content-Type: application/json"}));
    server.push(answer(201, "made"));
    server.push(answer(204, ""));
    auto t = transport();

    Request r = get("/a/./b/../c?x=%2F");
    // Covers a repeated name, an empty value and a value that is not UTF-8. The last is expected
    // to arrive as a header with an empty value, neither dropped nor failing the request.
    r.headers = {{"X-First", "1"}, {"Accept", "application/json"}, {"X-Empty", ""}, {"X-First", "2"},
                 {"X-Bad-Utf8", "\xff"}};
    Response a = t.request(r);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{}");
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.error, "");

    Request post;
    post.method = "POST";
    // The port still leads to the loopback server, since the route decides where the connection
    // goes. It should show up in the Host header and not in the request line.
    post.url = std::string(kHost) + ":8443/token";
    post.headers = {{"Authorization", "Bearer x"}};
    post.body = "a=b&c=d";
    Response b = t.request(post);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.status, 201);

    Request del;
    del.method = "DELETE";
    del.url = std::string(kHost) + "/item/7";
    Response c = t.request(del);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.status, 204);

    const auto raws = server.requests();
    ASSERT_EQ(raws.size(), 3u);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Takes out the two headers the transport adds to every request, handing back Host through the
    // parameter, so that the rest can be compared exactly and in order. A right User-Agent adds 1
    // and a wrong one 100, so the sum is 1 only for a single header with the expected value; two
    // right ones would give 2.
    auto withoutHostAndAgent = [](const RawRequest& raw, std::string& host) {
        Headers rest;
        int agents = 0;
        for (const auto& h : raw.headers) {
            if (h.first == "Host") host = h.second;
            else if (h.first == "User-Agent") agents += h.second == "Vintrel" ? 1 : 100;
            else rest.push_back(h);
        }
        EXPECT_EQ(agents, 1);
        return rest;
    };
    std::string host;
    const RawRequest g = splitRaw(raws[0]);
    EXPECT_EQ(g.line, "GET /a/./b/../c?x=%2F HTTP/1.1");
    EXPECT_EQ(withoutHostAndAgent(g, host),
              (Headers{{"X-First", "1"}, {"Accept", "application/json"}, {"X-Empty", ""}, {"X-First", "2"},
                       {"X-Bad-Utf8", ""}}));
    EXPECT_EQ(host, "updates.vintrel.test");
    EXPECT_EQ(g.body, "");

    const RawRequest p = splitRaw(raws[1]);
    EXPECT_EQ(p.line, "POST /token HTTP/1.1");
    // Content-Length is 7, the length of "a=b&c=d". The GET and the DELETE have no body and are
    // expected to go out without this header.
    EXPECT_EQ(withoutHostAndAgent(p, host), (Headers{{"Authorization", "Bearer x"}, {"Content-Length", "7"}}));
    EXPECT_EQ(host, "updates.vintrel.test:8443");
    EXPECT_EQ(p.body, "a=b&c=d");

    const RawRequest d = splitRaw(raws[2]);
    EXPECT_EQ(d.line, "DELETE /item/7 HTTP/1.1");
    EXPECT_EQ(withoutHostAndAgent(d, host), Headers{});
}

TEST_F(Loopback, RefusesBadRequestsBeforeSendingAnything) {
    auto t = transport();
    struct Case {
        Request request;
        const char* error;
    };
    // Method names are matched with their case, so "get" is refused just like the unsupported PUT.
    Request lower = get("/");
    lower.method = "get";
    Request put = get("/");
    put.method = "PUT";
    Request http = get("/");
    http.url = "http://updates.vintrel.test/";
    Request lf = get("/");
    // A line feed in a value would start a header of its own on the wire. The next cases put a
    // carriage return in a name, a zero byte in a value, and leave a name empty.
    lf.headers = {{"X", "a\nInjected: 1"}};
    Request cr = get("/");
    cr.headers = {{"X\r", "a"}};
    Request nul = get("/");
    // Built with a length of 3 so that the zero byte and the "b" after it are really part of the
    // value.
    nul.headers = {{"X", std::string("a\0b", 3)}};
    Request empty = get("/");
    empty.headers = {{"", "a"}};
    const Case cases[] = {{lower, "unsupported method"}, {put, "unsupported method"}, {http, "not an https address"},
                          {lf, "invalid header"},       {cr, "invalid header"},       {nul, "invalid header"},
                          {empty, "invalid header"}};
    for (const auto& c : cases) {
        const Response r = t.request(c.request);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.status, 0);
    }
    // Counting connections is stricter than counting requests: the checks have to come before the
    // client even connects.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(Loopback, RedirectsAuthenticationAndCookiesAreLeftToTheCaller) {
    auto t = transport();
    for (int status : {301, 302, 307}) {
        // The target is on the same host, so a followed redirect would come back to this server
        // and be recorded with "elsewhere" in its request line.
        server.push(answer(status, "moved", {"Location: https://updates.vintrel.test/elsewhere"}));
        const Response r = t.request(get("/start"));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, "moved");
    }
    server.push(answer(401, "{\"error\":\"x\"}", {"WWW-Authenticate: Basic realm=\"v\""}));
    const Response auth = t.request(get("/private"));
    ASSERT_TRUE(auth.ok);
    EXPECT_EQ(auth.status, 401);

    // The cookie covers the whole host, so a client with a cookie store would send it along with
    // the request for /two.
    server.push(answer(200, "a", {"Set-Cookie: session=secret; Path=/"}));
    server.push(answer(200, "b"));
    EXPECT_TRUE(t.request(get("/one")).ok);
    EXPECT_TRUE(t.request(get("/two")).ok);

    // Three redirects, one 401 and two cookie requests make six. A repeat with credentials or a
    // followed redirect would raise the number.
    const auto raws = server.requests();
    ASSERT_EQ(raws.size(), 6u);  // nothing followed, nothing repeated with credentials
    for (const auto& raw : raws) {
        EXPECT_EQ(raw.find("elsewhere"), std::string::npos);
        EXPECT_EQ(raw.find("Authorization"), std::string::npos);
        EXPECT_EQ(raw.find("session=secret"), std::string::npos);
        EXPECT_EQ(raw.find("Cookie"), std::string::npos);
    }
}

TEST_F(Loopback, RetryAfterAndNotFoundAreAnswersNotFailures) {
    server.push(answer(429, "{\"e\":1}", {"Retry-After: 120", "Content-Type: application/json"}));
    auto t = transport();
    const Response r = t.request(get("/busy"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 429);
    // The header's text is passed on unchanged; turning it into seconds is left to
    // parseRetryAfter.
    EXPECT_EQ(r.retryAfter, "120");
    EXPECT_EQ(r.body, "{\"e\":1}");
}

// An answer of `size` bytes, framed three ways.
ServerScript framed(const std::string& framing, std::size_t size) {
    const std::string body = testsupport::patternBytes(0, size);
    ServerScript s;
    if (framing == "declared") return answer(200, body);
    // With neither a length nor chunks, the end of the connection marks the end of the body.
    if (framing == "undeclared") {
        s.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body)};
        return s;
    }
    // Reached for any other framing name. The body is cut into chunks of 700 bytes, each led by
    // its size in hex: 5000 bytes give seven chunks marked 2bc and a last one of 100 bytes marked
    // 64. A chunk of size 0 ends the body.
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < size; at += 700) {
        const std::size_t n = std::min<std::size_t>(700, size - at);
        char len[16];
        std::snprintf(len, sizeof len, "%zx\r\n", n);
        chunked += len + body.substr(at, n) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    s.steps = {ServerStep::send(chunked)};
    return s;
}

TEST_F(Loopback, AnswerCapHoldsForEveryFraming) {
    auto t = transport();
    // Each framing is tried at exactly the cap and at one byte more. Only the declared form gives
    // its size in the head; for the others the client has to count while it reads.
    constexpr std::size_t kMax = 5000;
    for (const char* framing : {"declared", "undeclared", "chunked"}) {
        SCOPED_TRACE(framing);
        server.push(framed(framing, kMax));
        const Response whole = t.request(get("/", kMax));
        ASSERT_TRUE(whole.ok) << whole.error;
        EXPECT_EQ(whole.body, testsupport::patternBytes(0, kMax));

        server.push(framed(framing, kMax + 1));
        const Response over = t.request(get("/", kMax));
        EXPECT_FALSE(over.ok);
        EXPECT_EQ(over.error, "the answer was too large");
        EXPECT_EQ(over.body, "");

        std::string streamed;
        server.push(framed(framing, kMax + 1));
        // The comma operator appends the piece and then returns true, which tells the transport to
        // go on.
        const Response overStreamed = t.requestStreaming(
            get("/", kMax), [&](const char* d, std::size_t n) { return streamed.append(d, n), true; }, nullptr);
        EXPECT_EQ(overStreamed.error, "the answer was too large");
        // The sink may already have received part of an answer that turns out too large, so a
        // streaming caller must look at the result before using what it has collected.
        EXPECT_LE(streamed.size(), kMax);
    }
    server.push(answer(200, ""));
    // A cap of zero still admits an answer with an empty body.
    const Response empty = t.request(get("/", 0));
    EXPECT_TRUE(empty.ok) << empty.error;
}

TEST_F(Loopback, LyingLengthSilenceAndTrickle) {
    auto t = transport(1);
    ServerScript lying;
    // Promises 100 bytes and closes after 50, so the short body must not pass as a complete
    // answer.
    lying.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'x')),
                   ServerStep::close()};
    server.push(lying);
    EXPECT_EQ(t.request(get("/")).error, "the answer was interrupted");

    ServerScript silentFirst;
    // The pause is longer than the one-second stall limit. Returning in under four seconds shows
    // that the client gave up by itself and did not wait for the script to end.
    silentFirst.steps = {ServerStep::pause(4000)};
    server.push(silentFirst);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(t.request(get("/")).error, "no answer");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

    ServerScript silentMid;
    // The head is complete here, so the same silence is reported as an interruption. In the next
    // script the head never reaches its blank line, and that counts as no answer.
    silentMid.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"), ServerStep::pause(4000)};
    server.push(silentMid);
    EXPECT_EQ(t.request(get("/")).error, "the answer was interrupted");

    ServerScript silentHead;
    silentHead.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nX-A: 1\r\n"), ServerStep::pause(4000)};
    server.push(silentHead);
    EXPECT_EQ(t.request(get("/")).error, "no answer");

    // Four seconds of one byte every 250 ms outlast the two-second stall limit.
    ServerScript trickle;
    trickle.steps.push_back(ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n"));
    for (int i = 0; i < 16; ++i) {
        trickle.steps.push_back(ServerStep::pause(250));
        trickle.steps.push_back(ServerStep::send("t"));
    }
    server.push(trickle);
    // The limit applies to the wait between bytes and not to the whole answer, so 16 gaps of 250
    // ms pass although they add up to twice the limit.
    auto patient = transport(2);
    const Response slow = patient.request(get("/"));
    EXPECT_TRUE(slow.ok) << slow.error;
    EXPECT_EQ(slow.body, std::string(16, 't'));
}

TEST_F(Loopback, HostileHeaderBlocks) {
    auto t = transport(2);
    ServerScript huge;
    huge.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nX-Huge: " + std::string(100 * 1024, 'h') +
                                   "\r\nContent-Length: 0\r\n\r\n")};
    server.push(huge);
    EXPECT_EQ(t.request(get("/")).error, "no answer");

    ServerScript endless;
    // Many short lines instead of one long one: a million lines of 25 bytes come to about 25 MB,
    // so a limit on the length of a single line would not stop them.
    endless.steps = {ServerStep::send("HTTP/1.1 200 OK\r\n"), ServerStep::repeat("X-More: again and again\r\n", 1000000)};
    server.push(endless);
    EXPECT_EQ(t.request(get("/")).error, "no answer");

    ServerScript nearCap;  // a header block just under 64 KiB still passes
    nearCap.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nX-Big: " + std::string(60 * 1024, 'b') +
                                      "\r\nContent-Length: 2\r\n\r\nok")};
    server.push(nearCap);
    const Response near = t.request(get("/"));
    EXPECT_TRUE(near.ok) << near.error;

    ServerScript old;
    old.steps = {ServerStep::send("<html>HTTP/0.9 body without a status line</html>")};
    server.push(old);
    EXPECT_EQ(t.request(get("/")).error, "no answer");
}

TEST(LoopbackCertificates, EveryWrongCertificateIsNoConnection) {
    testsupport::TestPki pki;
    // Each certificate is wrong in one way only: the first has the right name but another issuer,
    // the second the right name and issuer but is out of date, the third the right issuer but
    // another name.
    const auto otherCa = testsupport::makeCert({"Other CA", "", {}, true}, nullptr);
    const auto foreign = testsupport::makeCert({"updates.vintrel.test", "", {"updates.vintrel.test"}}, &otherCa);
    const auto expired = testsupport::makeCert(
        {"updates.vintrel.test", "", {"updates.vintrel.test"}, false, false, -86400 * 10, -86400}, &pki.ca);
    const auto otherName = testsupport::makeCert({"other.test", "", {"other.test"}}, &pki.ca);
    for (const auto* cert : {&foreign, &expired, &otherName}) {
        TlsTestServer server(*cert);
        // Had a client accepted the certificate, this text would show up in the body checked
        // below.
        server.setDefault(answer(200, "should not be read"));
        nethttp::WinHttpTransport t(server.route(pki.ca));
        Request r;
        r.method = "GET";
        r.url = std::string(kHost) + "/";
        const Response resp = t.request(r);
        EXPECT_FALSE(resp.ok);
        EXPECT_EQ(resp.error, "no connection");
        EXPECT_EQ(resp.body, "");
    }
    TlsTestServer plain(pki.server, TlsTestServer::Mode::plain);
    ServerScript s;
    // The server sends its plain HTTP answer without waiting for input, so the client finds text
    // where it expects a TLS handshake.
    s.read = ServerScript::Read::nothing;
    s.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")};
    plain.setDefault(s);
    nethttp::WinHttpTransport t(plain.route(pki.ca));
    Request r;
    r.method = "GET";
    r.url = std::string(kHost) + "/";
    EXPECT_EQ(t.request(r).error, "no connection");
}

TEST_F(Loopback, CloseDuringALargeUploadFailsWithoutSigpipe) {
    auto t = transport(3);
    // The sizes are 2 MiB and 24 MiB, on either side of the 8 MiB line that decides below which
    // errors are accepted.
    for (std::size_t size : {std::size_t(2) << 20, std::size_t(24) << 20}) {
        ServerScript s;
        // Only the head is read before the close, which leaves the upload without a reader.
        s.read = ServerScript::Read::head;
        s.steps = {ServerStep::close()};
        server.push(s);
        Request r;
        r.method = "POST";
        r.url = std::string(kHost) + "/upload";
        r.body = std::string(size, 'u');
        const Response resp = t.request(r);  // a SIGPIPE here would end the test program
        EXPECT_FALSE(resp.ok);
        if (size > (8u << 20)) {
            // More than the socket buffers hold: the close comes while sending.
            EXPECT_EQ(resp.error, "no connection");
        } else {
            // The kernel may have taken the whole body before the close.
            EXPECT_TRUE(resp.error == "no connection" || resp.error == "no answer") << resp.error;
        }
    }
}

TEST_F(Loopback, StreamingRules) {
    auto t = transport();
    // 200: every byte to the sink in order, nothing in body.
    ServerScript big;
    // The body is exactly as long as the cap passed below, so it must go through whole.
    big.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n"), ServerStep::pattern(3000000)};
    server.push(big);
    std::string got;
    int pieces = 0;
    Response ok = t.requestStreaming(
        get("/", 3000000), [&](const char* d, std::size_t n) { return ++pieces, got.append(d, n), true; }, nullptr);
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.body, "");
    EXPECT_GT(pieces, 1);
    // Compared inside EXPECT_TRUE, a mismatch prints a short message and not two strings of three
    // million bytes.
    EXPECT_TRUE(got == testsupport::patternBytes(0, 3000000));

    // 500: body kept, sink never called.
    server.push(answer(500, "{\"error\":\"down\"}"));
    bool called = false;
    // The assignment records the call and also serves as the return value true.
    Response err = t.requestStreaming(get("/"), [&](const char*, std::size_t) { return called = true; }, nullptr);
    ASSERT_TRUE(err.ok);
    EXPECT_EQ(err.status, 500);
    EXPECT_EQ(err.body, "{\"error\":\"down\"}");
    EXPECT_FALSE(called);

    // A sink that says stop.
    server.push(answer(200, "abcdef"));
    // A sink returning false gives the same error as a raised cancel flag.
    EXPECT_EQ(t.requestStreaming(get("/"), [](const char*, std::size_t) { return false; }, nullptr).error,
              "cancelled");

    // An error answer is never held beyond 1 MiB, whatever the caller's cap.
    ServerScript bigError;
    bigError.steps = {ServerStep::send("HTTP/1.1 503 Busy\r\nContent-Length: 2000000\r\n\r\n"),
                      ServerStep::pattern(2000000)};
    server.push(bigError);
    // The caller's cap is 512 MiB, yet 2000000 bytes are refused because the status is not 200 and
    // the body would have to be kept in memory, where 1048576 is the limit.
    Response held = t.requestStreaming(get("/", 536870912), [](const char*, std::size_t) { return true; }, nullptr);
    EXPECT_FALSE(held.ok);
    EXPECT_EQ(held.error, "the answer was too large");

    // An empty sink fails at the first piece with the standard error.
    server.push(answer(200, "x"));
    // Calling an empty std::function throws, and the exception is expected to pass through the
    // transport to the caller instead of becoming an error text.
    EXPECT_THROW(t.requestStreaming(get("/"), nethttp::Sink(), nullptr), std::bad_function_call);
}

TEST_F(Loopback, CancelWhileTheBodyIsReadEndsWithinASecond) {
    ServerScript s;
    // Five of the promised 100000 bytes arrive and then nothing for eight seconds, so the client
    // is waiting for more when the flag goes up.
    s.steps.push_back(ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst"));
    s.steps.push_back(ServerStep::pause(8000));
    server.push(s);
    auto t = transport();
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point raised;
    std::thread raiser;
    const Response r = t.requestStreaming(
        get("/", 100000),
        [&](const char*, std::size_t) {
            // Started from the first piece, the flag cannot be raised before the body is being
            // read. The check keeps later pieces from starting another thread; assigning to a
            // thread that is still joinable would end the program.
            if (!raiser.joinable()) {
                raiser = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    raised = std::chrono::steady_clock::now();
                    cancel = true;
                });
            }
            return true;
        },
        &cancel);
    const auto ended = std::chrono::steady_clock::now();
    // Joining comes before the use of raised, which is not atomic: the join makes the other
    // thread's write visible here. The end time was taken earlier, so the join does not add to it.
    raiser.join();
    EXPECT_EQ(r.error, "cancelled");
    EXPECT_LT(ended - raised, std::chrono::seconds(1));
}

TEST_F(Loopback, StreamingKeepsMemoryFlat) {
    constexpr std::uint64_t kSize = 96ull << 20;
    ServerScript big;
    big.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"),
                 ServerStep::pattern(kSize)};
    server.push(big);
    auto t = transport();
    // Taken after the transport is built and the script is queued, so their memory is part of the
    // baseline.
    const std::size_t before = testsupport::liveHeapBytes();
    // Starting from the baseline and only ever growing, the peak cannot fall below it, and the
    // unsigned subtraction at the end cannot wrap.
    std::size_t peak = before;
    std::uint64_t total = 0;
    const Response r = t.requestStreaming(
        get("/", kSize),
        [&](const char*, std::size_t n) {
            total += n;
            peak = std::max(peak, testsupport::liveHeapBytes());
            return true;
        },
        nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(total, kSize);
    EXPECT_LT(peak - before, 8u << 20);  // far below the 96 MiB that went through
}

}  // namespace

namespace {

// The test server's end never waits on its clients: a connection that is
// silent in the handshake, half-way through a request or not reading a long
// answer is left within a second, with the client still connected. (A blocked
// call is not enough to rely on: under Wine neither a socket's time-out nor a
// shutdown from another thread ends a read already waiting.)
TEST(LoopbackServer, ItsEndLeavesEveryWaitingConnectionWithinASecond) {
    namespace net = testsupport::sockets;
    struct Case {
        const char* what;
        TlsTestServer::Mode mode;
        std::string sent;     // by the client, which then reads nothing
        bool longAnswer;      // the server sends more than the socket buffers hold
    };
    const Case cases[] = {
        {"silent in the handshake", TlsTestServer::Mode::tls, "", false},
        // A record header announcing 512 bytes, and none of them.
        {"half a handshake record", TlsTestServer::Mode::tls, std::string("\x16\x03\x01\x02\x00", 5), false},
        {"half a request head", TlsTestServer::Mode::plain, "GET / HTTP/1.1\r\nHost: a", false},
        {"a long answer nobody reads", TlsTestServer::Mode::plain, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
    };
    testsupport::TestPki pki;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Held by pointer so that the server can be destroyed, and timed, in the middle of the
        // test while the client socket stays open.
        auto server = std::make_unique<TlsTestServer>(pki.server, c.mode);
        if (c.longAnswer) {
            ServerScript s;
            s.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 268435456\r\n\r\n"),
                       ServerStep::pattern(268435456)};
            server->push(s);
        }
        const net::Socket client = net::connectToLoopback(server->port());
        ASSERT_NE(client, net::kNoSocket);
        if (!c.sent.empty()) {
            ASSERT_EQ(net::send(client, c.sent.data(), static_cast<int>(c.sent.size())),
                      static_cast<int>(c.sent.size()));
        }
        const auto connected = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A client's connect can succeed before the server has accepted, so the count is polled,
        // for ten seconds at most.
        while (server->connections() == 0 && std::chrono::steady_clock::now() < connected) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(server->connections(), 1);
        // Time for the server to be waiting: for the client, or for room in
        // the socket's buffers.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        // Should the end hang, the client is reset after 10 s, so that the
        // case fails instead of holding the whole run.
        std::atomic<bool> ended{false};
        // Needs no atomic: the watchdog writes it, and the test reads it only after the join.
        bool reset = false;
        std::thread watchdog([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!ended && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!ended) {
                reset = true;
                net::closeAbruptly(client);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        // Runs the server's destructor, the step being measured. The client neither closes nor
        // reads meanwhile, so the server has to leave the connection without its help.
        server.reset();
        const auto took = std::chrono::steady_clock::now() - start;
        ended = true;
        watchdog.join();
        // The watchdog may have closed the socket already, and it must not be closed twice.
        if (!reset) net::closeAbruptly(client);
        EXPECT_LT(took, std::chrono::seconds(1))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
}

}  // namespace
