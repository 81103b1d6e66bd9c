/*
 * Checks the HTTPS exchange against a local TLS server that plays scripted answers. Each test
 * pushes the answers first, then makes calls whose handlers receive the head and the body and can
 * stop the transfer by returning false. The server's list of requests shows afterwards what was
 * really sent, including that a redirect is not followed and that malformed requests never arrive.
 */
#include "platform/https.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_pki.h"
#include "support/tls_server.h"

namespace {

using testsupport::answer;
using testsupport::ServerScript;
using testsupport::ServerStep;

// The order of the members matters: server is built from pki.server, so pki has to be declared
// first.
struct Wrapper : ::testing::Test {
    testsupport::TestPki pki;
    testsupport::TlsTestServer server{pki.server};
    platform::HttpsOptions options() {
        platform::HttpsOptions o;
        o.caPem = pki.ca.certPem();
        o.connectTo = {server.connectTo()};
        o.stallSeconds = 3;
        return o;
    }
    static platform::HttpsRequest get(const std::string& path) {
        return platform::HttpsRequest{"GET", "https://updates.vintrel.test" + path, {}, {}};
    }
};

// What a caller that follows redirects itself reads of an answer's head.
TEST_F(Wrapper, HeadGivesStatusHeadersAndLength) {
    server.push(answer(302, "", {"Location: https://updates.vintrel.test/next", "X-Twice: first", "x-twice: second"}));
    long status = 0;
    // The odd starting values, like the 99 below, show that the handler really set these
    // variables, since a header that is absent yields an empty string.
    std::string location, twice, missing = "unset";
    std::int64_t length = 99;
    platform::HttpsHandler h;
    h.onHead = [&](const platform::HttpsHead& head) {
        status = head.status();
        location = head.header("location");
        // Names match regardless of case, and of the two values sent the last one wins.
        twice = head.header("X-Twice");
        missing = head.header("X-Missing");
        length = head.contentLength();
        return true;
    };
    const auto r = platform::httpsExchange(get("/start"), options(), h);
    EXPECT_EQ(r.failure, platform::HttpsFailure::none) << r.detail;
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(status, 302);
    EXPECT_EQ(location, "https://updates.vintrel.test/next");
    EXPECT_EQ(twice, "second");
    EXPECT_EQ(missing, "");
    EXPECT_EQ(length, 0);
    // One request means that the 302 was handed to the caller and not followed.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Wrapper, HandlersStopTheCallAndTheUserAgentIsTheCallers) {
    ServerScript body;
    body.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"), ServerStep::pattern(1000000)};
    server.push(body);
    platform::HttpsHandler stopAtHead;
    stopAtHead.onHead = [](const platform::HttpsHead&) { return false; };
    stopAtHead.onBody = [](const char*, std::size_t) {
        ADD_FAILURE() << "no body after the head said stop";
        return true;
    };
    EXPECT_EQ(platform::httpsExchange(get("/"), options(), stopAtHead).failure, platform::HttpsFailure::stopped);

    server.push(answer(200, "abc"));
    auto o = options();
    o.userAgent = "Vintrel/0.1";
    std::string got;
    platform::HttpsHandler collect;
    // The comma expression appends the piece and then yields true, which lets the transfer go on.
    collect.onBody = [&](const char* d, std::size_t n) { return got.append(d, n), true; };
    EXPECT_EQ(platform::httpsExchange(get("/"), o, collect).failure, platform::HttpsFailure::none);
    EXPECT_EQ(got, "abc");
    // The line breaks on both sides make sure that this is a whole header line and not part of
    // another value.
    EXPECT_NE(server.requests().back().find("\r\nUser-Agent: Vintrel/0.1\r\n"), std::string::npos);

    // Line breaks never reach the wire, whoever forgot to check them.
    platform::HttpsRequest bad = get("/");
    bad.headers = {{"X", "a\r\nInjected: yes"}};
    EXPECT_EQ(platform::httpsExchange(bad, options(), collect).failure, platform::HttpsFailure::invalidRequest);
    // get() appends the path as it is, so the line break ends up in the URL; the case before has
    // it in a header value.
    bad = get("/ HTTP/1.1\r\nX: y");
    EXPECT_EQ(platform::httpsExchange(bad, options(), collect).failure, platform::HttpsFailure::invalidRequest);
    // The list covers the whole test: the two valid calls above are in it and the two refused ones
    // are not.
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
