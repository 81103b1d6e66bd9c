// Mod links: the link field's rules as tables (entities, mod-site addresses,
// hosts, refusals with their browser flag, direct links).
#include "install/mod_link.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "foundation/helpers.h"

namespace {

constexpr const char* kNotRecognised =
    "The link was not recognised. Supported: gta5-mods.com pages and direct links to .zip/.dll/.asi. For other "
    "sites, download manually and pick the file.";
constexpr const char* kNotSupported =
    "This site is not supported for automatic download yet. Download in your browser and pick the file with "
    "\"Choose file...\".";
constexpr const char* kNotSingle = "The link does not point to a single mod. Use the address of the mod's own page.";
// Also the answer for an https link whose host contains an underscore, such as a_b.example.org, so
// it is not tied to the http scheme alone.
constexpr const char* kHttpsOnly =
    "Only secure (https) links can be downloaded. Use the https address, or download in your browser and pick the "
    "file with \"Choose file...\".";

TEST(ModLinkRules, DecodeHtmlEntities) {
    // A numeric reference that names no usable character stays as written: zero, the surrogates
    // D800 to DFFF, values above 10FFFF, no digits, or no closing semicolon. Digits are read up to
    // the first one that does not fit the base, so 1a in decimal gives character 1 and the a is
    // dropped. Decoding is a single pass: a doubly escaped ampersand loses one level only.
    const std::pair<std::string, std::string> table[] = {
        {"&#x41;", "A"},
        {"&#65;", "A"},
        {"&amp;", "&"},
        {"&#0;", "&#0;"},
        {"&#x110000;", "&#x110000;"},
        {"&#;", "&#;"},
        {"&#x;", "&#x;"},
        {"&#xD800;", "&#xD800;"},
        {"&#xdfff;&#57343;", "&#xdfff;&#57343;"},
        {"&#x10FFFF;", "\xf4\x8f\xbf\xbf"},
        {"&#xe9;", "\xc3\xa9"},
        {"&#1a;", "\x01"},
        {"&#12345678;", "&#12345678;"},
        {"&lt;b&gt; &quot;x&quot; &#39;y&apos; a&nbsp;b", "<b> \"x\" 'y' a b"},
        {"AT&T &amp;amp;", "AT&T &amp;"},
        {"&", "&"},
        {"&#x41", "&#x41"},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(decodeHtmlEntities(in), out) << in;
    // A stray closing bracket is dropped like a tag, which leaves the two spaces between d and e.
    // A tag that is not closed takes the rest of the text with it.
    EXPECT_EQ(stripHtmlTags("a<b>c</b> d > e <unclosed"), "ac d  e ");
}

TEST(ModLinkRules, ParseModSiteUrl) {
    struct Case {
        const char* url;
        bool ok;
        const char *category, *slug;
    };
    // A two-letter language part is skipped, so de passes while deu makes the address invalid.
    // Category and slug come back in lower case, and a further path, query or fragment after the
    // slug is ignored. Words such as latest, most-downloaded and tags stand where a slug would,
    // but are refused as one.
    const Case cases[] = {
        {"https://www.gta5-mods.com/vehicles/some-car", true, "vehicles", "some-car"},
        {"https://gta5-mods.com/Scripts/My_Tool?x=1", true, "scripts", "my_tool"},
        {"http://www.gta5-mods.com/de/vehicles/some-car?x=1", true, "vehicles", "some-car"},
        {"HTTPS://WWW.GTA5-MODS.COM/MAPS/City#top", true, "maps", "city"},
        {"https://www.gta5-mods.com/vehicles/some-car/download/123", true, "vehicles", "some-car"},
        {"https://www.gta5-mods.com/vehicles/latest", false, "", ""},
        {"https://www.gta5-mods.com/vehicles/most-downloaded", false, "", ""},
        {"https://www.gta5-mods.com/vehicles/tags", false, "", ""},
        {"https://www.gta5-mods.com/", false, "", ""},
        {"https://www.gta5-mods.com/videos/clip", false, "", ""},
        {"https://www.gta5-mods.com/vehicles/-car", false, "", ""},
        {"https://www.gta5-mods.com/vehicles/car name", false, "", ""},
        {"https://www.gta5-mods.com/deu/vehicles/car", false, "", ""},
        {"https://www.gta5-mods.com.evil.test/vehicles/car", false, "", ""},
        {"https://evilgta5-mods.com/vehicles/car", false, "", ""},
        {"ftp://www.gta5-mods.com/vehicles/car", false, "", ""},
        {"https://www.gta5-mods.com/vehicles/car\n", false, "", ""},
    };
    for (const auto& c : cases) {
        // The question marks match no expected value, so an accepted address that leaves an output
        // unwritten fails. For refused addresses only the return value is checked.
        std::string category = "?", slug = "?";
        EXPECT_EQ(parseModSiteUrl(c.url, &category, &slug), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(category, c.category) << c.url;
            EXPECT_EQ(slug, c.slug) << c.url;
        }
    }
}

TEST(ModLinkRules, HostsAndExtensions) {
    EXPECT_TRUE(hostMatchesDomain("lcpdfr.com", "lcpdfr.com"));
    EXPECT_TRUE(hostMatchesDomain("www.lcpdfr.com", "lcpdfr.com"));
    // A subdomain counts only when a dot precedes the domain; sharing the last letters is not
    // enough, and neither is having the domain at the front.
    EXPECT_FALSE(hostMatchesDomain("evillcpdfr.com", "lcpdfr.com"));
    EXPECT_FALSE(hostMatchesDomain("lcpdfr.com.evil", "lcpdfr.com"));
    // The host is lowered and loses its port, but a user part stays in front of it.
    EXPECT_EQ(urlHost("https://User@Host.Example:8443/x"), "user@host.example");
    EXPECT_EQ(urlHost("no scheme"), "");
    EXPECT_TRUE(hasDownloadableExtension("https://x/a.ZIP"));
    EXPECT_TRUE(hasDownloadableExtension("https://x/a.7z?dl=1"));
    // A name is needed before the dot, and the extension has to end the path: a slash after it is
    // enough to refuse the link.
    EXPECT_FALSE(hasDownloadableExtension("https://x/.zip"));
    EXPECT_FALSE(hasDownloadableExtension("https://x/a.zip/"));
    EXPECT_FALSE(hasDownloadableExtension("https://x/a.exe"));
}

TEST(ModLinkRules, EveryRefusalWithItsBrowserFlag) {
    struct Case {
        std::string link, error;
        bool canBeOpened;
    };
    // Site rules win over the extension: an lcpdfr.com address ending in .zip still gets the login
    // text. The browser flag is false for text that is no web address and for mod-site addresses
    // without a single mod, and true in the other rows. No loopback server is set up here, so the
    // link text alone has to decide.
    const Case cases[] = {
        {"not a link", "That does not look like a web address.", false},
        {"", "That does not look like a web address.", false},
        {"ftp://example.org/a.zip", "That does not look like a web address.", false},
        {"https://", kNotRecognised, true},
        {"https://www.lcpdfr.com/downloads/x.zip",
         "lcpdfr.com requires a login for downloads. Download the file in your browser and then pick it with "
         "\"Choose file...\".",
         true},
        {"https://lcpdfr.com/", "lcpdfr.com requires a login for downloads. Download the file in your browser and then "
                                "pick it with \"Choose file...\".",
         true},
        {"https://mega.nz/file/abc#key",
         "MEGA links are encrypted and cannot be downloaded automatically. Download in your browser and pick the file "
         "with \"Choose file...\".",
         true},
        {"https://x.mega.co.nz/a.zip",
         "MEGA links are encrypted and cannot be downloaded automatically. Download in your browser and pick the file "
         "with \"Choose file...\".",
         true},
        {"https://drive.google.com/file/d/abc/mod.zip", kNotSupported, true},
        {"https://www.mediafire.com/file/a.zip", kNotSupported, true},
        {"https://www.dropbox.com/s/a.rar", kNotSupported, true},
        {"https://github.com/someone/project", kNotSupported, true},
        {"http://example.org/a.ZIP", kHttpsOnly, true},
        {"https://a_b.example.org/a.zip", kHttpsOnly, true},
        {"https://www.gta5-mods.com/vehicles/latest", kNotSingle, false},
        {"https://www.gta5-mods.com/", kNotSingle, false},
        {"gta5-mods.com/vehicles/most-downloaded", kNotSingle, false},
        {"https://example.org/page.html", kNotRecognised, true},
        {"https://evillcpdfr.com/page", kNotRecognised, true},
    };
    for (const auto& c : cases) {
        const LinkResolution r = resolveModLink(c.link);
        EXPECT_FALSE(r.ok) << c.link;
        EXPECT_EQ(r.error, c.error) << c.link;
        EXPECT_EQ(r.pageCanBeOpened, c.canBeOpened) << c.link;
    }
}

TEST(ModLinkRules, DirectLinks) {
    // The title is the last path part, percent-decoded, without its extension and query. Only the
    // last extension goes, so a.b.dll gives a.b, and each byte that is not UTF-8 becomes one
    // U+FFFD: FF FE gives two.
    const std::pair<std::string, std::string> cases[] = {
        {"  https://example.org/files/Big%20Car.ZIP \n", "Big Car"},
        {"https://github.com/someone/project/releases/download/v1/tool.7z", "tool"},
        {"https://example.org/%FF%FE.zip", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"https://example.org/a.b.dll?x=1", "a.b"},
    };
    for (const auto& [link, title] : cases) {
        const LinkResolution r = resolveModLink(link);
        ASSERT_TRUE(r.ok) << link << ": " << r.error;
        // Kind 1 marks a direct file link; a mod page resolves to kind 0.
        EXPECT_EQ(r.info.kind, 1);
        // Only the surrounding white space is removed. The link to fetch keeps its percent escapes
        // and query, although the title is decoded.
        EXPECT_EQ(r.info.downloadLink, trimSpace(link));
        EXPECT_EQ(r.info.title, title);
        EXPECT_TRUE(r.info.downloadPage.empty());
        EXPECT_TRUE(r.info.pageLink.empty());
    }
}

}  // namespace
