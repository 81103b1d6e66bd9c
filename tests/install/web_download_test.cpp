// The web downloader: whole downloads against a loopback HTTPS server with
// hostile answers.
#include "install/web_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/helpers.h"
#include "install/loopback_web.h"
#include "platform/download_mark.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::answer;
using testsupport::LoopbackWeb;
using testsupport::requestHeader;
using testsupport::requestLine;
using testsupport::ServerScript;
using testsupport::ServerStep;
using testsupport::TempDir;

// Builds a redirect answer with a small body. The location goes into the header as given, so a
// test can pass a relative path, a full address or raw bytes the client has to encode.
ServerScript redirect(int status, const std::string& location) {
    return answer(status, "moved", {"Location: " + location});
}

// What one call of the helper below produced. The name and the error start empty, so a test can
// compare the error even for a download that went well.
struct Download {
    bool ok = false;
    std::string name, error;
};

// Runs one download to its end with no progress callback and a cancel flag that stays down. The
// cap of 1000 bytes lets small bodies cross it. The call blocks, so the server's answers must be
// queued before it.
Download download(const std::string& url, const fs::path& target, std::uint64_t cap = 1000,
                  const std::string& referer = {}, const std::string& extra = {}) {
    std::atomic<bool> cancel{false};
    Download d;
    d.ok = httpDownloadToFile(url, target, referer, {}, cancel, d.name, d.error, extra, cap);
    return d;
}

// ---------------------------------------------------------------- redirects

TEST(WebDownload, FiveRedirectsAreFollowedTheSixthFails) {
    LoopbackWeb web;
    TempDir dir;
    // Odd hops answer 302 and even ones 301, so both statuses are mixed in one chain that ends at
    // /hop5.
    for (int i = 1; i <= 5; ++i) web.server.push(redirect(i % 2 ? 302 : 301, "/hop" + std::to_string(i)));
    web.server.push(answer(200, "data"));
    Download d = download("https://example.org/start/file.zip", dir / "a");
    EXPECT_TRUE(d.ok) << d.error;
    // The name comes from the last address of the chain, not from file.zip in the first one, since
    // no answer carried a Content-Disposition.
    EXPECT_EQ(d.name, "hop5");
    EXPECT_EQ(requestLine(web.server.requests().back()), "GET /hop5 HTTP/1.1");

    // Each of the five redirect statuses once, then 301 again as the sixth. The first five are
    // followed, and the sixth ends the download before any file is left.
    const int statuses[] = {301, 302, 303, 307, 308, 301};
    for (int status : statuses) web.server.push(redirect(status, "/again"));
    d = download("https://example.org/f.zip", dir / "b");
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, "Too many redirects");
    EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST(WebDownload, ARelativeRedirectLeavesTheQueryOfTheAddressBehind) {
    LoopbackWeb web;
    TempDir dir;
    // The slash inside the query must not count as part of the path. Resolved against "/to",
    // "echo" gives "/echo"; cutting at the last slash of the whole address would give
    // "/to?next=a/echo".
    web.server.push(redirect(302, "echo"));
    web.server.push(answer(200, "data"));
    const Download d = download("https://example.org/to?next=a/b", dir / "a");
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(requestLine(web.server.requests().back()), "GET /echo HTTP/1.1");
}

// An answer whose header block is refused: the download writes nothing and
// the page read gives nothing, both with the same text.
void expectHeaderRefused(LoopbackWeb& web, const TempDir& dir, const ServerScript& script) {
    // The script is queued once for the download and once more for the page read, because each
    // call uses up one answer.
    web.server.push(script);
    const Download d = download("https://example.org/f.zip", dir / "f");
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, "The response is too large");
    EXPECT_FALSE(fs::exists(dir / "f"));
    web.server.push(script);
    // The body is the two bytes "ok", far below both caps, so the error can only come from the
    // header block.
    const HttpGetResult r = httpGetToMemory("https://example.org/page", {}, 100);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "The response is too large");
}

TEST(WebDownload, AHeaderTooLargeIsATooLargeAnswer) {
    LoopbackWeb web;
    TempDir dir;
    ServerScript manyLines;  // many short lines beyond the header block's cap
    std::string block = "HTTP/1.1 200 OK\r\n";
    // The 3000 lines are at most 30 bytes each but come to about 89 KB together, so it is their
    // sum that is refused and not a single line.
    for (int i = 0; i < 3000; ++i) block += "X-More-" + std::to_string(i) + ": again and again\r\n";
    manyLines.steps = {ServerStep::send(block + "Content-Length: 2\r\n\r\nok")};
    expectHeaderRefused(web, dir, manyLines);
}

TEST(WebDownload, AHeaderLineTooLongIsATooLargeAnswer) {
    LoopbackWeb web;
    TempDir dir;
    ServerScript oneLine;  // one line beyond libcurl's own limit for a header line
    // With its name and line end the header line is 8 + 102400 + 2 = 102410 bytes. Here one line
    // alone is enough for the refusal.
    oneLine.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nX-Huge: " + std::string(100 * 1024, 'h') +
                                      "\r\nContent-Length: 2\r\n\r\nok")};
    expectHeaderRefused(web, dir, oneLine);
}

TEST(WebDownload, RedirectTargetsThatAreRefused) {
    LoopbackWeb web;
    TempDir dir;
    // A plain http address, one with a user part and one with an underscore in the host. The last
    // two are https and still get the same text, so that message stands for every address the
    // check turns down, not just for the wrong scheme.
    const std::pair<std::string, std::string> cases[] = {
        {"http://example.org/x.zip", "Only secure (https) addresses are used for downloads: http://example.org/x.zip"},
        {"https://user@example.org/x.zip",
         "Only secure (https) addresses are used for downloads: https://user@example.org/x.zip"},
        {"https://a_b.example.org/x.zip",
         "Only secure (https) addresses are used for downloads: https://a_b.example.org/x.zip"},
    };
    for (const auto& [location, text] : cases) {
        web.server.push(redirect(302, location));
        const Download d = download("https://example.org/x.zip", dir / "f");
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.error, text);
        EXPECT_FALSE(fs::exists(dir / "f"));
    }
    // One connection for each of the three downloads, made for the first address.
    EXPECT_EQ(web.server.connections(), 3);  // the refused targets were never asked

    // A 302 without a Location header ends with its own error and is not taken for a finished
    // download.
    web.server.push(answer(302, ""));
    EXPECT_EQ(download("https://example.org/x.zip", dir / "f").error, "The server redirected without saying where to");
}

TEST(WebDownload, LocationOf2047CharactersIsFollowedAndOf2048IsNot) {
    LoopbackWeb web;
    TempDir dir;
    // The slash counts too: 1 + 2046 characters are 2047, the longest location that is still
    // followed.
    const std::string fits = "/" + std::string(2046, 'a');
    ASSERT_EQ(fits.size(), 2047u);
    web.server.push(redirect(302, fits));
    web.server.push(answer(200, "ok"));
    EXPECT_TRUE(download("https://example.org/x.zip", dir / "f").ok);
    EXPECT_EQ(requestLine(web.server.requests().back()), "GET " + fits + " HTTP/1.1");

    // One character more makes 2048. The value is then treated as if the header were absent, which
    // is why the error is the one for a missing location and not one about length.
    web.server.push(redirect(302, fits + "b"));
    EXPECT_EQ(download("https://example.org/x.zip", dir / "g").error, "The server redirected without saying where to");
    // A Content-Disposition too long to read gives the address's name.
    web.server.push(answer(200, "ok", {"Content-Disposition: attachment; filename=\"" + std::string(2040, 'n') + "\""}));
    // The header value is 22 + 2040 + 1 = 2063 characters long. Unlike a location that is too long
    // it does not fail the download; only the name falls back to the last part of the path.
    const Download d = download("https://example.org/named.zip", dir / "h");
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.name, "named.zip");
}

TEST(WebDownload, RefererOnEveryHopAndExtraHeadersOnlyOnTheFirstHost) {
    LoopbackWeb web;
    TempDir dir;
    // The chain stays on example.org, moves to cdn.example.org and comes back, so requests 0, 1
    // and 3 go to the first host and request 2 to another.
    web.server.push(redirect(302, "/second"));
    web.server.push(redirect(302, "https://cdn.example.org/third"));
    web.server.push(redirect(302, "https://example.org/fourth"));
    web.server.push(answer(200, "body"));
    // The extra headers are passed as one block in which each line has its own line end.
    const Download d = download("https://example.org/first.zip", dir / "f", 1000, "https://www.example.org/page",
                                "X-Token: secret\r\nX-Other: two\r\n");
    ASSERT_TRUE(d.ok) << d.error;
    const auto requests = web.server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& raw : requests) {
        // The referrer is the one the caller gave, on each hop. It is not replaced by the address
        // that sent the redirect.
        EXPECT_EQ(requestHeader(raw, "Referer"), "https://www.example.org/page");
        EXPECT_EQ(requestHeader(raw, "User-Agent"), "Vintrel/0.1");
    }
    EXPECT_EQ(requestHeader(requests[0], "X-Token"), "secret");
    EXPECT_EQ(requestHeader(requests[1], "X-Other"), "two");
    EXPECT_EQ(requestHeader(requests[2], "X-Token"), "");   // another host
    // Each hop is compared with the first host afresh. Leaving that host withholds the extra
    // headers for that request only, and coming back brings them in again.
    EXPECT_EQ(requestHeader(requests[3], "X-Token"), "secret");  // the first host again
    EXPECT_EQ(requestHeader(requests[0], "Host"), "example.org");
    EXPECT_EQ(requestHeader(requests[2], "Host"), "cdn.example.org");
}

TEST(WebDownload, LineBreaksInAddressOrReferrerAreRefusedAndSpacesEncoded) {
    LoopbackWeb web;
    TempDir dir;
    Download d = download("https://example.org/a\r\nX-Evil: 1.zip", dir / "f");
    // The error repeats the refused address as it was given, line break included, so the text has
    // to be compared with the raw characters.
    EXPECT_EQ(d.error, "Only secure (https) addresses are used for downloads: https://example.org/a\r\nX-Evil: 1.zip");
    d = download("https://example.org/a.zip", dir / "f", 1000, "https://example.org/\nX-Evil: 1");
    EXPECT_EQ(d.error, "Only secure (https) addresses are used for downloads: https://example.org/\nX-Evil: 1");
    // 0x7f is a control character as well, and is refused although it cannot break a line.
    d = download("https://example.org/a\x7f.zip", dir / "f");
    EXPECT_FALSE(d.ok);
    // All three refusals happen before a connection is opened, so nothing of these addresses
    // reaches the server.
    EXPECT_EQ(web.server.connections(), 0);

    // The location holds a raw space and the two UTF-8 bytes of one letter. The request line must
    // carry them as %20 and %C3%BC, while the file name keeps the letter's own bytes.
    web.server.push(redirect(302, "/b c/\xc3\xbc.zip"));
    web.server.push(answer(200, "x"));
    d = download("https://example.org/my mod.zip", dir / "f");
    ASSERT_TRUE(d.ok) << d.error;
    const auto requests = web.server.requests();
    EXPECT_EQ(requestLine(requests[0]), "GET /my%20mod.zip HTTP/1.1");
    EXPECT_EQ(requestLine(requests[1]), "GET /b%20c/%C3%BC.zip HTTP/1.1");
    EXPECT_EQ(d.name, "\xc3\xbc.zip");
}

// ---------------------------------------------------------------- sizes and statuses

TEST(WebDownload, SizeCapsAgainstAnnouncedAndReceivedBytes) {
    LoopbackWeb web;
    TempDir dir;
    // The cap is inclusive: a body of exactly 1000 bytes still passes.
    web.server.push(answer(200, std::string(1000, 'x')));
    Download d = download("https://example.org/f.zip", dir / "at-cap");
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(fs::file_size(dir / "at-cap"), 1000u);

    // One byte over. The announced length is already too large, so the error can give the exact
    // size, unlike the case without a length below.
    web.server.push(answer(200, std::string(1001, 'x')));
    d = download("https://example.org/f.zip", dir / "over");
    EXPECT_EQ(d.error, "The file is too large to download: " + formatSize(1001) + ", at most " + formatSize(1000));
    EXPECT_FALSE(fs::exists(dir / "over"));

    // No length, more than the cap: ends while reading, no file left.
    ServerScript noLength;
    // Without a length the end of the body is the closing of the connection. The first 700 bytes
    // fit the cap, and the second piece brings the sum to 1400. The pause keeps the pieces apart,
    // so the cap is crossed after part of the body has arrived.
    noLength.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"),
                      ServerStep::send(std::string(700, 'a')), ServerStep::pause(50),
                      ServerStep::send(std::string(700, 'b'))};
    web.server.push(noLength);
    d = download("https://example.org/f.zip", dir / "endless");
    EXPECT_EQ(d.error, "The file is too large to download: more than " + formatSize(1000));
    EXPECT_FALSE(fs::exists(dir / "endless"));

    // No length within the cap: the whole body.
    ServerScript small;
    small.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc")};
    web.server.push(small);
    d = download("https://example.org/f.zip", dir / "small");
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(fs::file_size(dir / "small"), 3u);

    // A length that lies: 100 announced, 90 sent.
    ServerScript lying;
    // The connection closes 10 bytes early. Only the comparison with the announced length tells
    // this from a complete file.
    lying.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(90, 'z')),
                   ServerStep::close()};
    web.server.push(lying);
    d = download("https://example.org/f.zip", dir / "short");
    EXPECT_EQ(d.error, "The download was incomplete");
    EXPECT_FALSE(fs::exists(dir / "short"));
}

TEST(WebDownload, StatusesFreeSpaceAndContentType) {
    LoopbackWeb web;
    TempDir dir;
    // An error page has a body too, but it must not end up in the target file.
    for (int status : {404, 500}) {
        web.server.push(answer(status, "error page"));
        const Download d = download("https://example.org/f.zip", dir / "f");
        EXPECT_EQ(d.error, "The server responded with HTTP " + std::to_string(status));
        EXPECT_FALSE(fs::exists(dir / "f"));
    }
    // The space needed is the announced length plus a reserve of 0x20000000 bytes. With a body of
    // 100 bytes, a free space of reserve + 99 is one byte short.
    std::uint64_t free = 0x20000000 + 99;
    fs::path asked;
    // The callback holds `free` by reference, so the later assignment changes its answer without
    // setting the route again.
    web.useRoute(0, [&](const fs::path& folder) -> std::optional<std::uint64_t> {
        asked = folder;
        return free;
    });
    web.server.push(answer(200, std::string(100, 'x')));
    Download d = download("https://example.org/f.zip", dir / "f");
    EXPECT_EQ(d.error, "Not enough free disk space for the download. Needed: " + formatSize(0x20000000 + 100) +
                           ", free: " + formatSize(0x20000000 + 99));
    // The folder is asked about and not the target, which does not exist yet.
    EXPECT_EQ(asked, dir.path());
    EXPECT_FALSE(fs::exists(dir / "f"));
    // Exactly the needed amount is enough.
    free = 0x20000000 + 100;
    web.server.push(answer(200, std::string(100, 'x')));
    EXPECT_TRUE(download("https://example.org/f.zip", dir / "f").ok);

    // A type that does not fit the body changes nothing.
    web.useRoute();
    // The body is kept byte for byte although the header calls it a web page.
    web.server.push(answer(200, "PK\x03\x04zip", {"Content-Type: text/html; charset=utf-8"}));
    d = download("https://example.org/f.zip", dir / "typed");
    ASSERT_TRUE(d.ok);
    std::string got;
    ASSERT_TRUE(readTextFile(dir / "typed", 100, got));
    EXPECT_EQ(got, "PK\x03\x04zip");
    // Content-Encoding is not undone: the bytes are the file.
    web.server.push(answer(200, "raw", {"Content-Encoding: gzip"}));
    ASSERT_TRUE(download("https://example.org/f.zip", dir / "encoded").ok);
    ASSERT_TRUE(readTextFile(dir / "encoded", 100, got));
    EXPECT_EQ(got, "raw");
}

TEST(WebDownload, ProgressTheMarkAndAnExistingTargetReplaced) {
    LoopbackWeb web;
    TempDir dir;
    const fs::path target = dir.write("f.zip", "old contents that are longer");
    const std::string body = testsupport::patternBytes(0, 200000);
    web.server.push(redirect(302, "/final.zip"));
    web.server.push(answer(200, body));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    std::atomic<bool> cancel{false};
    std::string name, error;
    // Called directly, because the helper above passes no progress callback. The cap has to be
    // above the 200000 bytes of the body.
    ASSERT_TRUE(httpDownloadToFile(
        "https://example.org/f.zip", target, "https://example.org/page",
        [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); }, cancel, name, error, {},
        1000000))
        << error;
    // 200000 bytes are three blocks of 65536 (196608) and a rest of 3392, which makes at least
    // four reports. The total is known from the first report on, and the body of the redirect is
    // not counted.
    ASSERT_GE(reports.size(), 4u);
    using Report = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(reports.front(), Report(65536, 200000));
    EXPECT_EQ(reports.back(), Report(200000, 200000));
    std::string got;
    ASSERT_TRUE(readTextFile(target, 1000000, got));
    EXPECT_EQ(got, body);
    const auto mark = platform::readDownloadMark(target);
    if (mark.present) {  // a file system without user attributes keeps none
        // The mark names the address the bytes came from, after the redirect, and not the one that
        // was asked for first.
        EXPECT_EQ(mark.hostUrl, "https://example.org/final.zip");
        EXPECT_EQ(mark.referrerUrl, "https://example.org/page");
    }
}

// ---------------------------------------------------------------- certificates and cancel

TEST(WebDownload, CertificatesThatDoNotHoldWriteNothing) {
    TempDir dir;
    LoopbackWeb web;
    const auto otherRoot = testsupport::makeWebRoot();
    // Each certificate is wrong in one respect only: its issuer, its host name or its dates. What
    // is left would be accepted, so each check is tested alone.
    struct Case {
        const char* what;
        testsupport::TestCert cert;
    };
    Case cases[] = {
        {"another CA", testsupport::makeCert({"example.org", "", {"example.org"}}, &otherRoot)},
        {"another host", testsupport::makeCert({"other.test", "", {"other.test"}}, &web.ca)},
        {"expired", testsupport::makeCert({"example.org", "", {"example.org"}, false, false, -7200, -3600}, &web.ca)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TlsTestServer server(c.cert);
        // The server would answer with 200 if the client got that far, so the failure has to come
        // from the certificate.
        server.setDefault(answer(200, "data"));
        webdl::TestRoute route;
        route.caPem = web.ca.certPem();
        route.connectTo = {server.connectTo()};
        // Each case runs a server of its own, so the route is set again to lead there. It trusts
        // only the root in `web.ca`, also for the certificate that another root signed.
        webdl::setTestRoute(route);
        const Download d = download("https://example.org/f.zip", dir / "f");
        EXPECT_EQ(d.error, "The connection failed: the server's certificate is not trusted (error 12045)");
        EXPECT_FALSE(fs::exists(dir / "f"));
        const HttpGetResult page = httpGetToMemory("https://example.org/", {}, 1000);
        EXPECT_FALSE(page.ok);
        EXPECT_EQ(page.error, "The connection failed: the server's certificate is not trusted (error 12045)");
        // The handshake fails before the client sends a request, so no connection may have
        // recorded any request text.
        for (const auto& raw : server.requests()) EXPECT_EQ(raw, "");
    }
}

TEST(WebDownload, CancelDuringAStallEndsAtOnce) {
    LoopbackWeb web;
    TempDir dir;
    ServerScript stall;
    // 70000 of the 1000000 announced bytes arrive and then nothing for 20 seconds. The cancel thus
    // comes while a transfer is under way and waiting for data.
    stall.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"),
                   ServerStep::send(std::string(70000, 'a')), ServerStep::pause(20000)};
    web.server.push(stall);
    std::atomic<bool> cancel{false};
    std::string name, error;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // The large cap is needed here: with the helper's 1000 bytes the announced length would end
    // the download before the cancel.
    const bool ok = httpDownloadToFile("https://example.org/f.zip", dir / "f", {}, {}, cancel, name, error, {},
                                       webdl::kFileCap);
    const auto took = std::chrono::steady_clock::now() - start;
    // The thread uses `cancel` by reference and must be joined before the test can leave;
    // destroying a thread that is still joinable ends the program.
    canceller.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "Cancelled");
    // Five seconds lie far below the pause of 20, so the download cannot have waited for the
    // server to go on.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(dir / "f"));

    // Raised before anything was asked: nothing is fetched or made.
    std::string error2;
    // `cancel` is still raised from above, and no answer is queued for this call.
    EXPECT_FALSE(httpDownloadToFile("https://example.org/f.zip", dir / "g", {}, {}, cancel, name, error2, {}, 100));
    EXPECT_EQ(error2, "Cancelled");
    EXPECT_FALSE(fs::exists(dir / "g"));
}

TEST(WebDownload, ASilentServerEndsAtTheStallTime) {
    LoopbackWeb web(1);
    TempDir dir;
    ServerScript silent;
    // The connection is taken but not even a status line follows. That ends as a timeout and not
    // as an incomplete download.
    silent.steps = {ServerStep::pause(5000)};
    web.server.push(silent);
    const Download d = download("https://example.org/f.zip", dir / "f");
    EXPECT_EQ(d.error, "The connection failed: timed out (error 12002)");
}

// ---------------------------------------------------------------- memory downloads

TEST(WebMemory, StatusesBodiesAndCaps) {
    LoopbackWeb web;
    web.server.push(redirect(301, "/moved"));
    web.server.push(answer(404, "not here", {"Content-Type: text/html"}));
    HttpGetResult r = httpGetToMemory("https://example.org/page", "https://example.org/ref", 100);
    // A page read reports a 404 as a success with its status and body, where a download to a file
    // fails on it. Callers of the page read have to look at the status themselves.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not here");
    EXPECT_EQ(r.contentType, "text/html");
    // The final address is the one after the redirect.
    EXPECT_EQ(r.finalUrl, "https://example.org/moved");
    EXPECT_EQ(r.error, "");

    web.server.push(answer(200, std::string(100, 'p')));
    r = httpGetToMemory("https://example.org/page", {}, 100);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body.size(), 100u);
    // One byte over the cap of 100. The page read has a shorter error text than the file download
    // and names no sizes.
    web.server.push(answer(200, std::string(101, 'p')));
    r = httpGetToMemory("https://example.org/page", {}, 100);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "The response is too large");

    // A body shorter than its length is no page.
    ServerScript lying;
    // Five of the 50 announced bytes arrive. A part of a page is a failure even though the status
    // was 200.
    lying.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"), ServerStep::close()};
    web.server.push(lying);
    r = httpGetToMemory("https://example.org/page", {}, 100);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "The download was incomplete");

    // No answer is queued, because the address check comes before any connection.
    r = httpGetToMemory("http://example.org/page", {}, 100);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Only secure (https) addresses are used for downloads: http://example.org/page");
}

}  // namespace
