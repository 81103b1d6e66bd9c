// The web downloader's address rules as tables: which addresses are secure
// web addresses, how a redirect resolves, the file name an answer gives, and
// the failure texts of libcurl's and Windows' numbers.
#include "install/web_download.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// Each test runs a table of inputs through one address or text function and compares the results;
// no connection is made. The functions cover successive steps of a download: checking the host,
// following a redirect, choosing a file name from the address or the answer's header, and wording
// a failure. An empty result means that the input gives no usable host or name.
TEST(WebAddress, HttpsUrlHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://Example.ORG:8443/a", "example.org"},
        {"HTTPS://example.org/x", "example.org"},
        {"https://a-b.example.org?q", "a-b.example.org"},
        {"https://example.org#f", "example.org"},
        {"https://", ""},
        {"https://x", "x"},
        {"http://example.org/", ""},
        {"https://user@example.org/", ""},
        {"https://a_b.example.org/", ""},
        {"https:///path", ""},
        {"https://b\xc3\xbc.example/", ""},
        {"https://example.org:", "example.org"},
        {"ftp://example.org/", ""},
        {"https://ex ample.org/", ""},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(httpsUrlHost(url), host) << url;
}

TEST(WebAddress, ResolveUrl) {
    struct Case {
        const char *base, *location, *expected;
    };
    const Case cases[] = {
        {"https://host/a/b?x=1", "file.zip", "https://host/a/file.zip"},
        {"https://host/a/b?x=1", "/c", "https://host/c"},
        {"https://host", "f", "https://host/f"},
        {"https://host/a", "//cdn.host/f", "https://cdn.host/f"},
        {"https://host/a", "http://other/x", "http://other/x"},
        {"https://host/a", "https://other/x", "https://other/x"},
        {"https://host/a", "HTTPS://other/x", "HTTPS://other/x"},
        {"nohost", "f", "f"},
        // Relative references by RFC 3986: the base's path only, dot segments folded.
        {"https://host/a/b/", "../c", "https://host/a/c"},
        {"https://host/p?q=a/b", "f", "https://host/f"},
        {"https://h/to?next=a/b", "echo", "https://h/echo"},
        {"https://host?q=a/b", "f", "https://host/f"},
        {"https://host/a/b#x/y", "c", "https://host/a/c"},
        {"https://host/a/b?x=1", "?y=2", "https://host/a/b?y=2"},
        {"https://host/a/b?x=1#f", "#g", "https://host/a/b?x=1#g"},
        {"https://host/a/b", "./c/./d/../e?k=../v", "https://host/a/c/e?k=../v"},
        {"https://host/a", "/x/../../y", "https://host/y"},
        {"https://host:8443/a/b", "c", "https://host:8443/a/c"},
        {"https://host/a", "//cdn.host/f/../g?q", "https://cdn.host/g?q"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveUrl(c.base, c.location), c.expected) << c.base << " + " << c.location;
}

TEST(WebAddress, UrlFileNameAndPercentDecoding) {
    // The query and fragment go first, then the part after the last "/" is taken, and decoding
    // comes last. That is why "a%2Fb" gives a name with a "/" in it. A "%" without two hex digits
    // after it stays as it is, as in "%zz" and "%4.".
    const std::pair<const char*, const char*> cases[] = {
        {"https://host/files/My%20Mod.zip?dl=1", "My Mod.zip"},
        {"https://host/files/", ""},
        {"https://host/a+b.zip#frag", "a b.zip"},
        {"https://host/a%2Fb%zz%4.zip", "a/b%zz%4.zip"},
        {"name.zip", "name.zip"},
        {"https://host/%c3%a9.7z", "\xc3\xa9.7z"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(urlFileName(url), name) << url;
    // Both cases of hex digits work, "+" becomes a space and a "%" at the very end is kept.
    EXPECT_EQ(percentDecode("%41%4a%4A+%"), "AJJ %");
}

TEST(WebAddress, ContentDispositionFileName) {
    // `filename*` wins over `filename` even when it comes second, and just its value is
    // percent-decoded: "%41.zip" in a plain `filename` stays as written. Unlike in an address, "+"
    // is kept. An unclosed quote runs to the end, and a value that starts with the parameter
    // itself gives no name.
    const std::pair<const char*, const char*> cases[] = {
        {"attachment; filename=\"plain name.zip\"; filename*=UTF-8''%C3%A9t%C3%A9%20mod.zip", "\xc3\xa9t\xc3\xa9 mod.zip"},
        {"attachment; filename=\"a b.zip\"", "a b.zip"},
        {"attachment; filename=a+b.zip; size=3", "a+b.zip"},
        {"attachment; filename=\"unclosed.zip", "unclosed.zip"},
        {"attachment; filename*=x.zip", "x.zip"},
        {"attachment; filename*=UTF-8''", ""},
        {"attachment", ""},
        {"filename=", ""},
        {"FILENAME=a.zip", ""},
        {"attachment; filename=%41.zip", "%41.zip"},
    };
    for (const auto& [value, name] : cases) EXPECT_EQ(contentDispositionFileName(value), name) << value;
}

// The HTTPS layer's result codes (libcurl's on Linux, WinHTTP's own numbers
// on Windows) are shown as Windows Internet numbers on every system.
TEST(WebAddress, FailureTextsNumberTheLayersResults) {
#ifdef _WIN32
    const int notFound = 12007, timedOut = 12002, noConnection = 12029, untrusted = 12045, aborted = 12030;
#else
    // The same five failures as above in libcurl's numbers, so the expected texts below hold on
    // both systems.
    const int notFound = 6, timedOut = 28, noConnection = 7, untrusted = 60, aborted = 56;
#endif
    EXPECT_EQ(winInetErrorText("The connection failed", notFound), "The connection failed: server not found (error 12007)");
    EXPECT_EQ(winInetErrorText("The connection failed", timedOut), "The connection failed: timed out (error 12002)");
    EXPECT_EQ(winInetErrorText("The connection failed", noConnection),
              "The connection failed: could not connect (error 12029)");
    EXPECT_EQ(winInetErrorText("The connection failed", untrusted),
              "The connection failed: the server's certificate is not trusted (error 12045)");
    // A result without an explanation of its own still gets its Windows number: on Linux 56 is
    // shown as 12030.
    EXPECT_EQ(winInetErrorText("X", aborted), "X (error 12030)");
}

// Numbers as Windows gives them: every refused certificate reads as not
// trusted, the secure failure that carries them all included.
TEST(WebAddress, FailureTextsOfWindowsNumbers) {
    // Ends before the number, so that each case adds its own number and the closing bracket.
    const std::string trusted = "The connection failed: the server's certificate is not trusted (error ";
    // These go in as Windows numbers and are not translated, so the table is the same on every
    // system. 12157 and 12030 show the number without an explanation.
    const std::pair<unsigned long, std::string> cases[] = {
        {12175, trusted + "12175)"},
        {12045, trusted + "12045)"},
        {12038, trusted + "12038)"},
        {12037, trusted + "12037)"},
        {12169, trusted + "12169)"},
        {12179, trusted + "12179)"},
        {12157, "The connection failed (error 12157)"},
        {12007, "The connection failed: server not found (error 12007)"},
        {12030, "The connection failed (error 12030)"},
    };
    for (const auto& [number, text] : cases) EXPECT_EQ(winInetNumberText("The connection failed", number), text);
}

}  // namespace
