// Mod links: mod pages read from a loopback server, hostile pages, and the
// link road of preparation end to end.
#include "install/mod_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/helpers.h"
#include "install/loopback_web.h"
#include "platform/pathrules.h"
#include "support/archives.h"
#include "support/game_fixture.h"
#include "support/scoped_env.h"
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

// The answer when a mod page was read but holds no usable download address. The texts found on the
// page are still filled in, so callers can get details together with this error.
constexpr const char* kNoFile =
    "The mod page has no file to download - it may have been removed, or the author links to another site. See the "
    "page in your browser.";

// ---------------------------------------------------------------- mod pages

const std::string kModPage = R"html(<html><head><meta property="og:title" content="OG &amp; Title"></head><body>
<h1>  Super &amp; <b>Fast</b>
   Car <span class="version"> 1.2 &lt;beta&gt; </span></h1>
<a class="username" href="/users/Some&#32;Author">Some Author</a>
<a href="/all/tags/car/">car</a> <a href="/all/tags/add-on/">add-on</a> <a href="/all/tags/car/">car</a>
<div class="file-description" id="d"><p>Line one<br/>Line two<BR >&quot;quoted&quot; &#xD800;</p>
<a href="https://www.gta5-mods.com/vehicles/base-car">base</a> <a href="/vehicles/base-car">again</a>
<a href="/vehicles/super-car">self</a> <a href="/vehicles/tags">tags</a> <a href="http://gta5-mods.com/scripts/tool-x">t</a>
</div><div class="tabs_tab">after <a href="/maps/after-section">no</a></div>
<a href="/vehicles/super-car/download/1234">Download</a>
</body></html>)html";

// The address has no scheme of its own and an escaped ampersand; the resolver has to add https and
// decode the entity before the link can be fetched.
const std::string kDownloadPage =
    R"html(<a class="btn" href="//files.gta5-mods.com/uploads/super-car/super&amp;car.dll">Click</a>)html";

TEST(ModPages, EveryFieldFromThePages) {
    LoopbackWeb web;
    // Answers are handed out in the order they are pushed, so the mod page has to come before its
    // download page.
    web.server.push(answer(200, kModPage));
    web.server.push(answer(200, kDownloadPage));
    // No scheme, a language part, capitals, a query and a fragment at once: all of it has to be
    // reduced to the canonical page address checked below.
    const LinkResolution r = resolveModLink("www.gta5-mods.com/de/vehicles/Super-Car?x=1#top");
    ASSERT_TRUE(r.ok) << r.error;
    const ModInfo& i = r.info;
    EXPECT_EQ(i.kind, 0);
    EXPECT_EQ(i.pageLink, "https://www.gta5-mods.com/vehicles/super-car");
    EXPECT_EQ(i.category, "vehicles");
    // The heading wins over og:title. Its tags are removed, its entities decoded and its line
    // break and repeated spaces folded into one, while the version span goes to its own field.
    EXPECT_EQ(i.title, "Super & Fast Car");
    EXPECT_EQ(i.version, "1.2 <beta>");
    EXPECT_EQ(i.author, "Some Author");
    // Both spellings of the br tag become line breaks, and the page's own line breaks stay. Link
    // texts are kept without their tags, and the surrogate reference stays as written.
    EXPECT_EQ(i.description, "Line one\nLine two\n\"quoted\" &#xD800;\nbase again\nself tags t");
    EXPECT_EQ(i.tags, (std::vector<std::string>{"car", "add-on"}));
    // Only links inside the description section count, so after-section is missing. The absolute
    // and the relative form of base-car are one entry, the page's own address and the tags listing
    // are left out, and the http link comes back as https.
    EXPECT_EQ(i.relatedLinks, (std::vector<std::string>{"https://www.gta5-mods.com/vehicles/base-car",
                                                         "https://www.gta5-mods.com/scripts/tool-x"}));
    EXPECT_EQ(i.downloadPage, "https://www.gta5-mods.com/vehicles/super-car/download/1234");
    EXPECT_EQ(i.downloadLink, "https://files.gta5-mods.com/uploads/super-car/super&car.dll");
    const auto requests = web.server.requests();
    // Resolving reads exactly two pages; the file itself is not requested at this stage.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requestLine(requests[0]), "GET /vehicles/super-car HTTP/1.1");
    EXPECT_EQ(requestHeader(requests[0], "Host"), "www.gta5-mods.com");
    // The helper returns an empty string for a header that is absent, so this means the first
    // request names no referring page.
    EXPECT_EQ(requestHeader(requests[0], "Referer"), "");
    EXPECT_EQ(requestLine(requests[1]), "GET /vehicles/super-car/download/1234 HTTP/1.1");
    // The download page is requested with the canonical mod page as Referer, not with the address
    // the user typed.
    EXPECT_EQ(requestHeader(requests[1], "Referer"), "https://www.gta5-mods.com/vehicles/super-car");
}

TEST(ModPages, TextsThatAreNotUtf8AndLongDescriptions) {
    LoopbackWeb web;
    // A page in Latin-1, a version span missing: og:title, U+FFFD for what is not UTF-8.
    const std::string latin = "<meta property=\"og:title\" content=\"Caf\xe9 &#xDC00; Mod\">"
                              "<a class=\"username\" href=\"/users/J\xf6rg\">"
                              "<div class=\"file-description\">" + std::string(1999, 'a') + "\xc3\xa9 tail" +
                              "</div><a href=\"/scripts/cafe/download/7\">x</a>";
    web.server.push(answer(200, latin));
    web.server.push(answer(200, "href=\"http://files.gta5-mods.com/uploads/x/caf\xe9.zip\""));
    const LinkResolution r = resolveModLink("https://www.gta5-mods.com/scripts/cafe");
    ASSERT_TRUE(r.ok) << r.error;
    // There is no heading, so og:title supplies the title. The Latin-1 byte E9 is replaced by
    // U+FFFD, while the surrogate reference is plain ASCII and stays.
    EXPECT_EQ(r.info.title, "Caf\xef\xbf\xbd &#xDC00; Mod");
    EXPECT_EQ(r.info.version, "");
    // The link has no text here, so the name can only have come from the last part of its href.
    EXPECT_EQ(r.info.author, "J\xef\xbf\xbdrg");
    // The two-byte character occupies bytes 2000 and 2001, so a cut at 2000 would split it. The
    // cut moves back to 1999 and the ellipsis is added after it.
    EXPECT_EQ(r.info.description, std::string(1999, 'a') + "\xe2\x80\xa6");  // never half a character
    // In an address the raw byte E9 is percent-encoded instead of replaced, because U+FFFD would
    // name a different file. The http scheme is raised to https as well.
    EXPECT_EQ(r.info.downloadLink, "https://files.gta5-mods.com/uploads/x/caf%E9.zip");
    for (const std::string* text : {&r.info.title, &r.info.author, &r.info.description, &r.info.downloadLink})
        EXPECT_TRUE(platform::isValidUtf8(*text));

    // 2500 bytes of plain text: 2000 kept.
    web.server.push(answer(200, "<div class=\"file-description\">" + std::string(2500, 'b') + "</div>"));
    // This page has no download link, so resolving fails, yet the description is filled in. That
    // lets the length limit be checked without a second answer.
    const LinkResolution cut = resolveModLink("https://www.gta5-mods.com/maps/city");
    EXPECT_EQ(cut.error, kNoFile);
    // The ellipsis comes on top of the limit: 2000 bytes of text plus three bytes for the mark.
    EXPECT_EQ(cut.info.description, std::string(2000, 'b') + "\xe2\x80\xa6");
}

TEST(ModPages, FailureRows) {
    LoopbackWeb web;
    struct Case {
        std::vector<ServerScript> answers;
        std::string error;
        bool canBeOpened;
    };
    // A minimal page that still leads to a download page, for the rows whose failure comes with
    // the second request.
    const std::string page = "<h1>T<span class=\"version\">1</span> href=\"/vehicles/car/download/5\"";
    // When the mod page itself is missing or too large the browser flag is false; a 503 keeps it
    // true, and so does every failure after the mod page was read. The size row is one byte over
    // the cap, the smallest body that has to be refused. The 302 row sends no Location header.
    const std::vector<Case> cases = {
        {{answer(404, "gone")}, "The mod page does not exist (404). Check the link.", false},
        {{answer(503, "busy")}, "gta5-mods.com responded with HTTP 503", true},
        {{answer(200, "<h1>Only a title<span class=\"version\">1</span>")}, kNoFile, true},
        {{answer(200, page), answer(500, "")}, "Could not fetch the download page (HTTP 500)", true},
        {{answer(200, page), answer(200, "<a href=\"https://elsewhere.example/f.zip\">")},
         "No file was found on the download page (the page layout may have changed).", true},
        {{answer(200, page), answer(302, "")}, "Could not fetch the download page: The server redirected without saying where to",
         true},
        {{answer(200, std::string(webdl::kPageCap + 1, 'x'))}, "Could not fetch the mod page: The response is too large",
         false},
    };
    for (const auto& c : cases) {
        // A row queues just the answers its own run asks for. One left over would be served to the
        // next row and shift all results after it.
        for (const auto& a : c.answers) web.server.push(a);
        const LinkResolution r = resolveModLink("https://www.gta5-mods.com/vehicles/car");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.pageCanBeOpened, c.canBeOpened) << c.error;
    }
    // Unreachable: the downloader's own words after the prefix.
    webdl::TestRoute nowhere;
    nowhere.caPem = web.ca.certPem();
    // Leaves host and port open, so whatever address is asked for is sent to port 1 on the
    // loopback address, where the connection is expected to fail.
    nowhere.connectTo = {"::127.0.0.1:1"};
    // Replaces the route that LoopbackWeb installed. Nothing has to be put back, because its
    // destructor clears the route at the end of the test.
    webdl::setTestRoute(nowhere);
    const LinkResolution r = resolveModLink("https://www.gta5-mods.com/vehicles/car");
    EXPECT_EQ(r.error, "Could not fetch the mod page: The connection failed: could not connect (error 12029)");
    EXPECT_FALSE(r.pageCanBeOpened);
}

TEST(ModPages, AHostileSixteenMebibytePageEndsWithTheTexts) {
    LoopbackWeb web;
    std::string page;
    page.reserve(webdl::kPageCap);
    // One million headings that open and do not close make 4,000,000 bytes. A search that ran from
    // each of them to the end of a 16 MiB page would take over ten million million steps.
    for (int i = 0; i < 1000000; ++i) page += "<h1>";
    page += "<div class=\"file-description\">";
    while (page.size() + 32 < 6000000) page += "href=\"/vehicles/a";  // no closing quote, within the section
    while (page.size() + 16 < webdl::kPageCap) page += "href=\"/a/b/downl";
    // Fills the page to exactly the cap. One byte more would be refused as too large, as in
    // FailureRows, and the parsing would not be exercised.
    page.resize(webdl::kPageCap, '<');
    web.server.push(answer(200, page));
    const auto start = std::chrono::steady_clock::now();
    const LinkResolution r = resolveModLink("https://www.gta5-mods.com/vehicles/car");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kNoFile);
    EXPECT_TRUE(r.pageCanBeOpened);
    // No heading is ever closed, so there is no title to take, and the search has to end with an
    // empty one.
    EXPECT_EQ(r.info.title, "");
    // The limit is generous so that slow machines pass; it is there to catch work that grows with
    // the square of the page size.
    EXPECT_LT(took, std::chrono::seconds(60));
}

// ---------------------------------------------------------------- the link road

struct OwnCache {
    // Declared before env so that it is destroyed after it: the folder still exists while the
    // environment object is torn down.
    TempDir dir;
    testsupport::ScopedEnv env;
    // Gives each test its own place for work folders, so counting them is not disturbed by other
    // runs.
    OwnCache() { env.workFoldersIn(dir.path()); }
    // The work folders that are still there.
    std::vector<fs::path> workFolders() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // With the error code a folder that does not exist yet gives an empty list instead of an
        // exception, which is the normal case before the first download.
        for (const auto& e : fs::directory_iterator(dir.path() / "vintrel" / "tmp", ec)) out.push_back(e.path());
        return out;
    }
};

// One run of the preparation: its result and the progress texts in the order they were reported.
// The result may own a work folder, so the folder's life can end with this object.
struct Road {
    PrepareResult result;
    std::vector<std::string> texts;
};

// Runs the preparation on the calling thread. The flag is taken by reference so that another
// thread can set it while the call is under way.
Road prepareLink(const std::string& link, const fs::path& game, std::atomic<bool>& cancel) {
    Road road;
    road.result = installer::prepare(
        link, game, [&](std::uint64_t, std::uint64_t, const std::string& text) { road.texts.push_back(text); }, cancel);
    return road;
}

TEST(LinkRoad, AModPageDownloadedUnpackedAndClassified) {
    OwnCache cache;
    TempDir dir;
    LoopbackWeb web;
    testsupport::makeGameFolder(dir / "game", {});
    ASSERT_TRUE(testsupport::writeZip(dir / "mod.zip", {{"plugins/Car.dll", "MZ"}}));
    std::string zip;
    // The archive is built on disk and read back, because the server needs its bytes as a response
    // body. The limit of 1 MiB is far above the size of this one small entry.
    ASSERT_TRUE(readTextFile(dir / "mod.zip", 1 << 20, zip));
    // Three answers for one link: the mod page, the download page and the archive, in the order
    // the preparation asks for them.
    web.server.push(answer(200, kModPage));
    web.server.push(answer(200, R"(href="https://files.gta5-mods.com/uploads/super-car/Car%20Pack.zip")"));
    web.server.push(answer(200, zip));
    std::atomic<bool> cancel{false};
    Road road = prepareLink("https://www.gta5-mods.com/vehicles/super-car", dir / "game", cancel);
    ASSERT_TRUE(road.result.mod) << road.result.error;
    const PreparedMod& mod = *road.result.mod;
    EXPECT_EQ(mod.info.title, "Super & Fast Car");
    EXPECT_EQ(mod.contentFolder, mod.workFolder / "content");
    // The stored name comes from the address with its escape decoded, Car%20Pack.zip becoming Car
    // Pack.zip. The archive stays beside the content folder, not in it.
    EXPECT_TRUE(fs::exists(mod.workFolder / "Car Pack.zip"));
    EXPECT_TRUE(fs::exists(mod.contentFolder / "plugins" / "Car.dll"));
    // Each step names the one before it: the third request, for the file, carries the download
    // page as Referer.
    EXPECT_EQ(requestHeader(web.server.requests()[2], "Referer"),
              "https://www.gta5-mods.com/vehicles/super-car/download/1234");
    // The list is compared as a whole, so an added, missing or repeated progress text fails the
    // test. The size is taken from the real archive, since its length is not fixed.
    const std::vector<std::string> expected = {
        "Fetching information about the mod...", "Downloading...",
        "Downloading " + formatSize(zip.size()) + " of " + formatSize(zip.size()), "Extracting Car Pack.zip...",
        "Analysing the contents..."};
    EXPECT_EQ(road.texts, expected);
    // The prepared mod owns its work folder: destroying it has to remove the download and the
    // unpacked files together.
    road.result.mod.reset();
    EXPECT_TRUE(cache.workFolders().empty());
}

TEST(LinkRoad, ReportedNamesStayInsideTheWorkFolder) {
    OwnCache cache;
    TempDir dir;
    LoopbackWeb web;
    testsupport::makeGameFolder(dir / "game", {});
    // Separators, the zero byte and bytes that are not UTF-8 become underscores after
    // percent-decoding, so ..%2F..%2Fy.dll ends as .._.._y.dll, while a valid two-byte character
    // stays. A bare .. falls back to download.bin. The name content would collide with the content
    // folder and 300 letters are too long, so both files are kept as download.part.
    const std::pair<std::string, std::string> cases[] = {
        {"attachment; filename=\"../x\"", ".._x"},
        {"attachment; filename*=UTF-8''..%2F..%2Fy.dll", ".._.._y.dll"},
        {"attachment; filename*=UTF-8''a%00b.dll", "a_b.dll"},
        {"attachment; filename*=UTF-8''%FF%C3%A9.dll", "_\xc3\xa9.dll"},
        {"attachment; filename=\"..\"", "download.bin"},
        {"attachment; filename=\"content\"", "download.part"},
        {"attachment; filename=\".held\"", ".held"},
        {"attachment; filename=\"" + std::string(300, 'n') + "\"", "download.part"},
    };
    std::atomic<bool> cancel{false};
    for (const auto& [disposition, stored] : cases) {
        SCOPED_TRACE(disposition);
        web.server.push(answer(200, "MZ", {"Content-Disposition: " + disposition}));
        // The address ends in .dll, which makes it a direct link, but the stored name comes from
        // the response header and not from file.dll.
        const Road road = prepareLink("https://example.org/get/file.dll", dir / "game", cancel);
        ASSERT_TRUE(road.result.mod) << road.result.error;
        const PreparedMod& mod = *road.result.mod;
        EXPECT_TRUE(fs::is_regular_file(mod.workFolder / stored));
        // A file that is not unpacked appears under the same name in the content folder too, even
        // when the reported name has no extension.
        EXPECT_TRUE(fs::is_regular_file(mod.contentFolder / stored));
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(mod.workFolder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = {"content", stored};
        std::sort(expected.begin(), expected.end());
        // Comparing the full listing also shows that no temporary download is left beside the
        // stored file.
        EXPECT_EQ(names, expected);
        // The road of the previous round was destroyed at the end of its loop body and took its
        // folder along, so just the current one is present.
        EXPECT_EQ(cache.workFolders().size(), 1u);
        EXPECT_FALSE(fs::exists(dir / "x"));
    }
    EXPECT_TRUE(cache.workFolders().empty());
}

TEST(LinkRoad, FailureRowsLeaveNoWorkFolder) {
    OwnCache cache;
    TempDir dir;
    LoopbackWeb web;
    testsupport::makeGameFolder(dir / "game", {});
    std::atomic<bool> cancel{false};

    // Refused by the resolver: its text and flag, the link given.
    Road road = prepareLink("https://mega.nz/file/x", dir / "game", cancel);
    EXPECT_FALSE(road.result.mod);
    EXPECT_TRUE(road.result.pageCanBeOpened);
    // For a refused link the result hands back the link as given, so that there is an address to
    // open in the browser.
    EXPECT_EQ(road.result.link, "https://mega.nz/file/x");
    // A mod page without a file: the canonical page to open.
    web.server.push(answer(200, "<h1>T<span class=\"version\">1</span>"));
    road = prepareLink("https://www.gta5-mods.com/de/vehicles/car?x=1", dir / "game", cancel);
    EXPECT_EQ(road.result.error, kNoFile);
    EXPECT_EQ(road.result.link, "https://www.gta5-mods.com/vehicles/car");
    // The file answers 404.
    web.server.push(answer(404, "no"));
    road = prepareLink("https://example.org/m.zip", dir / "game", cancel);
    EXPECT_EQ(road.result.error, "The download failed: The server responded with HTTP 404");
    // A 404 for the file leaves the browser flag set, unlike a 404 for the mod page itself.
    EXPECT_TRUE(road.result.pageCanBeOpened);
    EXPECT_EQ(road.result.link, "https://example.org/m.zip");
    EXPECT_EQ(road.texts, (std::vector<std::string>{"Fetching information about the mod...", "Downloading..."}));
    // Cancelled once the link was resolved: nothing fetched, no folder made.
    cancel = true;
    // The count is compared after the run, to show that a flag set beforehand stops the
    // preparation before it connects. A direct link is used because resolving it needs no page.
    const int before = web.server.connections();
    road = prepareLink("https://example.org/m.zip", dir / "game", cancel);
    EXPECT_EQ(road.result.error, "Cancelled");
    EXPECT_FALSE(road.result.pageCanBeOpened);
    // An early cancel offers nothing to open: no link and no browser flag. The cancel during the
    // transfer below is reported as a failed download instead.
    EXPECT_EQ(road.result.link, "");
    EXPECT_EQ(web.server.connections(), before);
    // The flag is shared by all rows of this test; left set, it would end the next run before the
    // stalled transfer begins.
    cancel = false;
    // Cancelled while the server stalls.
    ServerScript stall;
    // The header promises 1,000,000 bytes but only three arrive before the pause, so the download
    // is still waiting for data when the cancel comes.
    stall.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nabc"), ServerStep::pause(20000)};
    web.server.push(stall);
    std::thread canceller([&] {
        // The delay lets the transfer begin first. A cancel that came too early would give the
        // plain text Cancelled of the row above and fail the check.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        cancel = true;
    });
    road = prepareLink("https://example.org/m.zip", dir / "game", cancel);
    // The thread uses the local flag by reference and has to be joined before either is destroyed;
    // destroying a joinable thread would end the program.
    canceller.join();
    EXPECT_EQ(road.result.error, "The download failed: Cancelled");
    EXPECT_TRUE(road.result.pageCanBeOpened);
    // The last road is still alive here, so the empty list shows that a failed run removes its
    // folder by itself and does not wait for the result to be destroyed.
    EXPECT_TRUE(cache.workFolders().empty());
}

}  // namespace
