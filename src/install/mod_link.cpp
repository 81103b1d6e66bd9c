/*
 * Turns a typed link into a download address with what is known of the mod, and downloads the file
 * behind it. `downloadLinkRoad` drives the work: `resolveModLink` sorts the link by site, host and
 * extension, and a single mod's page goes on to `fetchModSitePageRaw`, which reads the mod page
 * first because the path of the download page is found there. The raw functions may return at many
 * points with `info` partly filled, so their public wrappers run `makeValidUtf8` over whatever
 * came back. The functions share no state but constant tables and patterns that are compiled once
 * and then just read.
 */
#include "install/mod_link.h"

#include <algorithm>
#include <vector>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/pattern.h"
#include "install/mod_site.h"
#include "install/web_download.h"
#include "platform/durable.h"
#include "platform/pathrules.h"

namespace {

using diagnostics::Pattern;
using diagnostics::PatternMatch;
using diagnostics::SearchResult;
using installer::modSiteHost;

// Spliced as an alternation into two patterns, inside a group of their own. A parenthesis in here
// would shift the group numbers that the callers read.
constexpr const char* kCategories = "vehicles|scripts|paintjobs|player|weapons|maps|misc|tools";
// Last path parts that fit the slug pattern but name a list of mods. They are compared with a
// lower-case slug, so entries must be lower case.
constexpr const char* kListingPages[] = {"tags",       "latest", "most-downloaded", "most-liked", "highest-rated",
                                         "day",        "week",   "month",           "latest-uploads"};
// Compared with the end of a lower-case file name, so entries need the dot and lower case.
constexpr const char* kExtensions[] = {".zip", ".rar", ".7z", ".dll", ".asi", ".oiv", ".rpf"};
// Both limits count bytes: how much of the page after the description marker is looked at, and how
// long the description may be before it is cut.
constexpr std::size_t kSectionLimit = 60000;
constexpr std::size_t kDescriptionLimit = 2000;

// In a pattern a bare "." matches any character, so "gta5-mods.com" has to become "gta5-mods\.com"
// to match just that host.
std::string escapedSiteHost() {
    std::string out;
    for (const char* p = modSiteHost; *p; ++p) {
        if (*p == '.') out += '\\';
        out += *p;
    }
    return out;
}

Pattern compiled(const std::string& source, bool caseless) {
    Pattern p;
    p.compile(source, nullptr, caseless);
    return p;
}

// The fixed patterns, compiled once (thread-safe static initialisation).
const Pattern& pageLinkPattern() {
    static const Pattern p = compiled(std::string("^https?://(?:www\\.)?") + escapedSiteHost() + "/(?:[a-z]{2}/)?(" +
                                          kCategories + ")/([A-Za-z0-9][A-Za-z0-9\\-_]*)(?:[/?#].*)?$",
                                      true);
    return p;
}
const Pattern& titlePattern() {
    // Group 1 may span lines and hold markup, which `readModPage` strips; group 2 is the version.
    static const Pattern p = compiled(R"re(<h1>\s*([\s\S]*?)<span class="version">([^<]*)</span>)re", false);
    return p;
}
const Pattern& ogTitlePattern() {
    static const Pattern p = compiled(R"re(<meta property="og:title" content="([^"]*)")re", false);
    return p;
}
const Pattern& authorPattern() {
    static const Pattern p = compiled(R"re(<a class="username" href="/users/([^"/]+)")re", false);
    return p;
}
const Pattern& tagPattern() {
    static const Pattern p = compiled(R"re(href="/all/tags/([a-z0-9\-]+)/)re", false);
    return p;
}
const Pattern& downloadPagePattern() {
    // Callers use group 1, the path from the site's root, which needs `siteBase` in front.
    static const Pattern p = compiled(R"re(href="(/[a-z]+/[^"]+/download/(\d+))")re", false);
    return p;
}
const Pattern& fileLinkPattern() {
    // Used as a whole match (group 0). The scheme is optional, so the match may begin with "//";
    // `fetchModSitePageRaw` completes it. It ends at a quote, white space or angle bracket.
    static const Pattern p =
        compiled(std::string("(https?:)?//files\\.") + escapedSiteHost() + R"re(/uploads/[^"'\s<>]+)re", false);
    return p;
}

// Every match of a pattern, in order; a search that hits a limit ends the list.
template <typename Fn>
void forEachMatch(std::string_view text, const Pattern& pattern, Fn&& fn) {
    std::size_t start = 0;
    PatternMatch m;
    while (start <= text.size() && pattern.search(text, &m, start) == SearchResult::match) {
        fn(m);
        // An empty match would be found again at the same place for ever, so the search then moves
        // on by one byte. That can put `start` past the end, which the loop condition catches.
        start = m.end() > m.begin() ? m.end() : m.end() + 1;
    }
}

// A run of white space is remembered and written as one space only when another character follows.
// Leading and trailing runs therefore vanish: " a \n b " becomes "a b".
std::string foldWhitespace(std::string_view text) {
    std::string out;
    bool pendingSpace = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out += ' ';
        pendingSpace = false;
        out += c;
    }
    return out;
}

// Cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cutAtCodePoint(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // `text[cut]` is the first byte left out. If it is a continuation byte, the cut lies inside a
    // character and moves back to its lead byte: with limit 5 and a three-byte character at 4 to
    // 6, the cut becomes 4. Three steps are enough for UTF-8, and the bound keeps a long run of
    // stray continuation bytes from eating the text.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 && limit - cut < 3) --cut;
    return text.substr(0, cut);
}

// Bytes that are not part of valid UTF-8 written as "%XX", so a link keeps
// its meaning (they are sent so anyway) and stays a valid text.
std::string encodeInvalidBytes(std::string_view link) {
    std::string out;
    std::size_t i = 0;
    while (i < link.size()) {
        const std::size_t from = i;
        char32_t cp = 0;
        if (platform::decodeUtf8At(link, i, cp)) {
            out.append(link.substr(from, i - from));
        } else {
            // Just the one byte at `from` is written, so this relies on `decodeUtf8At` having
            // moved `i` past exactly that byte when it fails.
            appendPercentByte(out, static_cast<unsigned char>(link[from]));
        }
    }
    return out;
}

// Texts and links are repaired differently: a replacement character is fine for reading, but in a
// link it would change the address, so there the byte is kept as "%XX".
void makeValidUtf8(ModInfo& info) {
    for (std::string* text : {&info.title, &info.version, &info.author, &info.description, &info.category}) {
        if (!platform::isValidUtf8(*text)) *text = platform::toDisplayUtf8(*text);
    }
    for (std::string& tag : info.tags) {
        if (!platform::isValidUtf8(tag)) tag = platform::toDisplayUtf8(tag);
    }
    for (std::string* link : {&info.pageLink, &info.downloadLink, &info.downloadPage}) *link = encodeInvalidBytes(*link);
    for (std::string& link : info.relatedLinks) link = encodeInvalidBytes(link);
}

// Takes the resolution by value and leaves `info` alone, so whatever was learnt before the
// failure, such as the page link, still reaches the caller.
LinkResolution fail(LinkResolution r, const std::string& text, bool canBeOpened) {
    r.ok = false;
    r.error = text;
    r.pageCanBeOpened = canBeOpened;
    return r;
}

// Keeps the order of first appearance. The search is linear, which suits the short lists of one
// page.
void appendOnce(std::vector<std::string>& list, std::string item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

std::string notRecognisedText() {
    return trUtf8("The link was not recognised. Supported: ") + modSiteHost +
           trUtf8(" pages and direct links to .zip/.dll/.asi. For other sites, download manually and pick the file.");
}

std::string siteBase() { return std::string("https://www.") + modSiteHost; }

// What a mod page tells of the mod: title, version, author, description,
// related pages and tags.
void readModPage(std::string_view page, const std::string& slug, ModInfo& info) {
    // Each marker is looked for on its own. One that is missing leaves its field empty and does
    // not make the resolution fail.
    PatternMatch m;
    if (titlePattern().search(page, &m) == SearchResult::match) {
        // Tags are stripped before entities are decoded. The other way round, a title written with
        // "&lt;b&gt;" would lose that text as if it were a tag.
        info.title = trimSpace(foldWhitespace(decodeHtmlEntities(stripHtmlTags(m.group(1)))));
        info.version = trimSpace(decodeHtmlEntities(m.group(2)));
    }
    // Covers a heading that was not found as well as one that held nothing but tags and white
    // space.
    if (info.title.empty()) info.title = decodeHtmlEntities(regexGroup(page, ogTitlePattern(), 1));
    info.author = decodeHtmlEntities(regexGroup(page, authorPattern(), 1));

    const std::size_t at = page.find("class=\"file-description\"");
    if (at != std::string_view::npos) {
        const std::size_t limit = std::min(page.size(), at + kSectionLimit);
        // The section ends at the next `_tab"`, at the section limit or at the end of the page,
        // whichever comes first. The search starts 30 bytes on, past the 24 bytes of the marker
        // itself.
        std::size_t end = at + 30 <= page.size() ? page.find("_tab\"", at + 30) : std::string_view::npos;
        if (end == std::string_view::npos || end > limit) end = limit;
        const std::string_view section = page.substr(at, end - at);

        static const Pattern lineBreak = compiled(R"re(<br\s*/?>)re", true);
        std::string text;
        std::size_t from = 0;
        // Line breaks become newlines here, because `stripHtmlTags` below would drop them and run
        // the lines together.
        forEachMatch(section, lineBreak, [&](const PatternMatch& br) {
            text.append(section.substr(from, br.begin() - from));
            text += '\n';
            from = br.end();
        });
        // The rest after the last break, or the whole section when there was none.
        text.append(section.substr(std::min(from, section.size())));
        // The section starts in the middle of a tag, at its class attribute, so everything up to
        // the first ">" is the remainder of that tag and not description.
        const std::size_t close = text.find('>');
        text = close == std::string::npos ? text : text.substr(close + 1);
        std::string description = trimSpace(decodeHtmlEntities(stripHtmlTags(text)));
        // The ellipsis added after the cut takes three bytes, so the result may reach 2003 bytes.
        if (description.size() > kDescriptionLimit)
            description = std::string(cutAtCodePoint(description, kDescriptionLimit)) + "\xE2\x80\xA6";
        info.description = std::move(description);

        // The scheme and host are optional, so links relative to the site's root match too. Group
        // 1 is the category, group 2 the slug.
        const Pattern related =
            compiled(std::string(R"re(href="(?:https?://(?:www\.)?)re") + escapedSiteHost() + ")?/(" + kCategories +
                         R"re()/([a-z0-9][a-z0-9\-_]*))re",
                     false);
        forEachMatch(section, related, [&](const PatternMatch& r) {
            const std::string other(r.group(2));
            // Leaves out links back to this same mod and to the tag lists.
            if (other == slug || other == "tags") return;
            appendOnce(info.relatedLinks, siteBase() + "/" + std::string(r.group(1)) + "/" + other);
        });
    }
    // Tags are taken from the whole page, not just from the description section.
    forEachMatch(page, tagPattern(), [&](const PatternMatch& t) { appendOnce(info.tags, std::string(t.group(1))); });
}

// Needs two pages in turn, each with its own failure text. Failures after `readModPage` still
// carry the mod's title, author and page link in `r.info`.
LinkResolution fetchModSitePageRaw(const std::string& url) {
    LinkResolution r;
    std::string category, slug;
    if (!parseModSiteUrl(url, &category, &slug)) return fail(r, notRecognisedText(), true);
    // Rebuilt from the parsed parts, so a language part, a query and the typed letter case drop
    // out: ".../de/Vehicles/My-Car?x=1" is fetched as ".../vehicles/my-car".
    const std::string pageAddress = siteBase() + "/" + category + "/" + slug;
    const HttpGetResult page = httpGetToMemory(pageAddress, {}, webdl::kPageCap);
    if (!page.ok) return fail(r, trUtf8("Could not fetch the mod page: ") + page.error, false);
    if (page.status == 404) return fail(r, trUtf8("The mod page does not exist (404). Check the link."), false);
    if (page.status != 200)
        return fail(r, modSiteHost + trUtf8(" responded with HTTP ") + std::to_string(page.status), true);
    // 0 marks a mod read from its page; `resolveModLinkRaw` sets 1 for a direct file link.
    r.info.kind = 0;
    r.info.pageLink = pageAddress;
    r.info.category = category;
    readModPage(page.body, slug, r.info);

    const std::string downloadPath = regexGroup(page.body, downloadPagePattern(), 1);
    if (downloadPath.empty()) {
        return fail(r,
                    trUtf8("The mod page has no file to download - it may have been removed, or the author links to "
                           "another site. See the page in your browser."),
                    true);
    }
    const std::string downloadPage = siteBase() + downloadPath;
    const HttpGetResult dl = httpGetToMemory(downloadPage, pageAddress, webdl::kPageCap);
    if (!dl.ok) return fail(r, trUtf8("Could not fetch the download page") + ": " + dl.error, true);
    if (dl.status != 200)
        return fail(r, trUtf8("Could not fetch the download page") + " (HTTP " + std::to_string(dl.status) + ")", true);
    std::string link = regexGroup(dl.body, fileLinkPattern(), 0);
    if (link.empty())
        return fail(r, trUtf8("No file was found on the download page (the page layout may have changed)."), true);
    if (link.rfind("//", 0) == 0) {
        link = "https:" + link;
    } else if (link.rfind("http:", 0) == 0) {
        link = "https:" + link.substr(5);
    }
    // The link was cut out of HTML, where "&" in an address is written "&amp;".
    r.info.downloadLink = decodeHtmlEntities(link);
    r.info.downloadPage = downloadPage;
    r.ok = true;
    return r;
}

// The order of the tests decides which answer the user gets: a single mod's page first, then the
// sites with a refusal text of their own, then direct files, and last the general refusals.
LinkResolution resolveModLinkRaw(const std::string& input) {
    LinkResolution r;
    std::string text = trimSpace(input);
    if (text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0) {
        // as it stands
    } else if (text.rfind("www.", 0) == 0 || text.rfind(modSiteHost, 0) == 0) {
        text = "https://" + text;
    } else {
        return fail(r, trUtf8("That does not look like a web address."), false);
    }
    const std::string host = urlHost(text);
    if (parseModSiteUrl(text)) return fetchModSitePageRaw(text);
    // Tested before the extension, so that a link to an archive on this site, or on the
    // file-sharing hosts below, gets the explanation and is not tried as a direct download.
    if (hostMatchesDomain(host, installer::communitySiteHost)) {
        return fail(r,
                    installer::communitySiteHost +
                        trUtf8(" requires a login for downloads. Download the file in your browser and then pick it "
                               "with \"Choose file...\"."),
                    true);
    }
    for (const char* sharing : installer::fileSharingHosts) {
        if (hostMatchesDomain(host, sharing)) {
            return fail(r,
                        installer::fileSharingName +
                            trUtf8(" links are encrypted and cannot be downloaded automatically. Download in your "
                                   "browser and pick the file with \"Choose file...\"."),
                        true);
        }
    }
    const bool downloadable = hasDownloadableExtension(text);
    // The code-hosting site is refused just for links that are not to a file, such as a project
    // page. The hosts in the next line are refused whatever the link ends with.
    bool unsupported = hostMatchesDomain(host, installer::codeHostingHost) && !downloadable;
    for (const char* other : installer::unsupportedFileHosts) unsupported = unsupported || hostMatchesDomain(host, other);
    if (unsupported) {
        return fail(r,
                    trUtf8("This site is not supported for automatic download yet. Download in your browser and pick "
                           "the file with \"Choose file...\"."),
                    true);
    }
    if (downloadable) {
        // `httpsUrlHost` gives no host for a link that cannot be used over https. Such a link is
        // refused before any request is made.
        if (httpsUrlHost(text).empty()) {
            return fail(r,
                        trUtf8("Only secure (https) links can be downloaded. Use the https address, or download in "
                               "your browser and pick the file with \"Choose file...\"."),
                        true);
        }
        r.ok = true;
        r.info.kind = 1;
        r.info.downloadLink = text;
        // No page describes a direct file, so its name without the last extension serves as title:
        // "My.Car.zip" gives "My.Car".
        const std::string name = urlFileName(text);
        const std::size_t dot = name.rfind('.');
        r.info.title = dot == std::string::npos ? name : name.substr(0, dot);
        return r;
    }
    // Reached by the mod site's listing pages and front page, which `parseModSiteUrl` turned down.
    // They get a more exact text than an unknown site.
    if (hostMatchesDomain(host, modSiteHost))
        return fail(r, trUtf8("The link does not point to a single mod. Use the address of the mod's own page."), false);
    return fail(r, notRecognisedText(), true);
}

}  // namespace

// The clean-up also runs on failure, since `info` may by then hold text taken from a page.
LinkResolution resolveModLink(const std::string& text) {
    LinkResolution r = resolveModLinkRaw(text);
    makeValidUtf8(r.info);
    return r;
}

LinkResolution fetchModSitePage(const std::string& url) {
    LinkResolution r = fetchModSitePageRaw(url);
    makeValidUtf8(r.info);
    return r;
}

// The outputs are written only once the link is accepted; on false they keep what the caller had
// in them.
bool parseModSiteUrl(const std::string& url, std::string* category, std::string* slug) {
    PatternMatch m;
    if (pageLinkPattern().search(url, &m) != SearchResult::match) return false;
    // Lower-cased before the comparison, so ".../vehicles/Latest" is recognised as a list as well.
    const std::string foundSlug = toLower(std::string(m.group(2)));
    for (const char* listing : kListingPages) {
        if (foundSlug == listing) return false;
    }
    if (category) *category = toLower(std::string(m.group(1)));
    if (slug) *slug = foundSlug;
    return true;
}

bool hasDownloadableExtension(std::string_view url) {
    const std::string name = toLower(urlFileName(url));
    for (const std::string_view ext : kExtensions) {
        if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) return true;
    }
    return false;
}

std::string urlHost(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (url.size() < 3 || scheme == std::string_view::npos) return {};
    std::string_view host = url.substr(scheme + 3);
    // With none of these characters present `find_first_of` gives npos, and `substr` then keeps
    // the whole rest as host.
    host = host.substr(0, host.find_first_of("/:?#"));
    return toLower(std::string(host));
}

bool hostMatchesDomain(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
           host[host.size() - domain.size() - 1] == '.';
}

// An empty result may also mean that the group matched nothing; callers treat both as not found.
std::string regexGroup(std::string_view text, const Pattern& pattern, std::size_t n) {
    PatternMatch m;
    if (pattern.search(text, &m) != SearchResult::match) return {};
    return std::string(m.group(n));
}

// One pass from left to right that does not look at its own output again, so "&amp;lt;" becomes
// "&lt;" and not "<".
std::string decodeHtmlEntities(std::string_view text) {
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "},
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        bool done = false;
        for (const auto& [name, value] : kNamed) {
            if (text.substr(i, name.size()) == name) {
                out += value;
                i += name.size();
                done = true;
                break;
            }
        }
        if (done) continue;
        const std::size_t semi = text.find(';', i);
        // The ";" must be at most nine characters after the "&", so a stray "&#" far from any ";"
        // is left alone. For "&#8364;" the distance is 6 and the value 8364.
        if (i + 1 < text.size() && text[i + 1] == '#' && semi != std::string_view::npos && semi - i <= 9) {
            std::size_t p = i + 2;
            const bool hex = p < semi && (text[p] == 'x' || text[p] == 'X');
            if (hex) ++p;
            std::uint32_t value = 0;
            bool any = false;
            for (; p < semi; ++p) {
                const char c = text[p];
                int digit = -1;
                if (c >= '0' && c <= '9') digit = c - '0';
                if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
                if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
                if (digit < 0) break;  // read as far as it goes
                value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
                any = true;
            }
            // At most 7 digits fit between "&#" and ";", so the value cannot overflow.
            const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
            // `any` tells "&#;", which has no digits, from a number. Once accepted, everything up
            // to the ";" is consumed, so "&#12ab;" counts as 12 and its "ab" is dropped.
            if (any && value >= 1 && value <= 0x10FFFF && !surrogate) {
                platform::appendUtf8(out, static_cast<char32_t>(value));
                i = semi + 1;
                continue;
            }
        }
        // This "&" began nothing that could be decoded. It stays, and reading goes on with the
        // next character, so "R&B" comes out unchanged.
        out += '&';
        ++i;
    }
    return out;
}

// A "<" that is never closed drops the rest of the text, and a ">" outside a tag is dropped too.
std::string stripHtmlTags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inTag = false;
    for (const char c : text) {
        if (c == '<') {
            inTag = true;
        } else if (c == '>') {
            inTag = false;
        } else if (!inTag) {
            out += c;
        }
    }
    return out;
}

namespace installer {

// The link is resolved before the work folder is made, so a refused link leaves no folder behind.
// `mod.info` is filled from then on, even if a later step fails.
bool downloadLinkRoad(const std::string& source, PreparedMod& mod, std::filesystem::path& file, PrepareResult& result,
                      const Progress& progress, const std::atomic<bool>& cancel) {
    progress(0, 0, trUtf8("Fetching information about the mod..."));
    LinkResolution link = resolveModLink(source);
    if (!link.ok) {
        result.error = link.error;
        result.pageCanBeOpened = link.pageCanBeOpened;
        // Offers the cleaned page address if one was found, otherwise the link as typed.
        result.link = link.info.pageLink.empty() ? source : link.info.pageLink;
        return false;
    }
    mod.info = std::move(link.info);
    // Resolving takes no cancel flag, so a cancel made while the pages were read is noticed here.
    if (cancel.load()) {
        result.error = trUtf8("Cancelled");
        return false;
    }
    if (!mod.ensureWorkFolder()) {
        result.error = trUtf8("Could not create a work folder.");
        return false;
    }
    progress(0, 0, trUtf8("Downloading..."));
    // The name the server reports is known only after the transfer, so the file first gets a fixed
    // one.
    const std::filesystem::path part = mod.workFolder / "download.part";
    std::string reported, error;
    const auto report = [&progress](std::uint64_t done, std::uint64_t total) {
        std::string text = trUtf8("Downloading ") + formatSize(done);
        // A total of 0 means the size is not known; the text then shows just the amount received.
        if (total != 0) text += trUtf8(" of ") + formatSize(total);
        progress(done, total, text);
    };
    if (!httpDownloadToFile(mod.info.downloadLink, part, mod.info.downloadPage, report, cancel, reported, error, {},
                            webdl::kFileCap)) {
        result.error = trUtf8("The download failed: ") + error;
        result.pageCanBeOpened = true;
        result.link = mod.info.pageLink.empty() ? source : mod.info.pageLink;
        return false;
    }
    // Set before the rename is tried, so `file` names an existing file whether or not that works.
    file = part;
    const std::string name = downloadFileName(reported);
    // Never over anything already in the work folder (its lock file, the
    // content folder that unpacking makes next): such a name keeps "download.part".
    if (name != "content") {
        const std::filesystem::path named = mod.workFolder / name;
        // A false result means the rename succeeded. A refused one is no error: the download stays
        // usable under its first name.
        if (!platform::renameNoReplace(part, named)) file = named;
    }
    return true;
}

}  // namespace installer
