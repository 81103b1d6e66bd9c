#pragma once
// Mod links: what a link typed into the Install view is, and what is known of
// the mod behind it. A page of one mod on the mod-hosting site is read like a
// browser would (the mod page, then its download page); any other https link
// to a file with a mod or archive extension is a direct download; everything
// else is refused with a text that says why and whether the user should open
// the link in the browser instead.
//
// The pages are read with fixed markers and patterns written against the
// mod-hosting site's layout. Every pattern search runs under match limits;
// hitting one counts as no match. Texts taken from pages come back as valid
// UTF-8 (U+FFFD for bytes that are not), links with such bytes as "%XX".
#include <cstddef>
#include <string>
#include <string_view>

#include "install/prepare.h"

namespace diagnostics {
class Pattern;
}

struct LinkResolution {
    bool ok = false;  // a file to download was found: info.downloadLink
    ModInfo info;     // what was learnt of the mod, also on failure
    std::string error;
    bool pageCanBeOpened = false;  // worth opening in the browser instead
};

// The only entry point: a link from the link field.
LinkResolution resolveModLink(const std::string& text);
// Reads a mod page and its download page (for links parseModSiteUrl accepts).
LinkResolution fetchModSitePage(const std::string& url);

// True when `url` is the page of one mod on the mod-hosting site; `category`
// and `slug` (optional) receive them in lower case.
bool parseModSiteUrl(const std::string& url, std::string* category = nullptr, std::string* slug = nullptr);
// The lower-case file name of the link ends with a downloadable extension and is longer than it.
bool hasDownloadableExtension(std::string_view url);
// The lower-case text between "://" and the first "/", ":", "?" or "#"; any scheme.
std::string urlHost(std::string_view url);
// `host` is `domain` or ends with "." + `domain`.
bool hostMatchesDomain(std::string_view host, std::string_view domain);
// Sub-match `n` of the first match of `pattern` in `text`; "" when none.
std::string regexGroup(std::string_view text, const diagnostics::Pattern& pattern, std::size_t n);
// Named and numeric character references decoded; references to UTF-16
// surrogates (D800-DFFF) and out-of-range numbers stay as written.
std::string decodeHtmlEntities(std::string_view text);
// Drops everything from each "<" to the next ">", both included.
std::string stripHtmlTags(std::string_view text);

namespace installer {

// The link road of preparation: resolves the link, makes the work folder and
// downloads the file into it. Fills the mod and `file`, or the result's
// error; false on failure.
bool downloadLinkRoad(const std::string& source, PreparedMod& mod, std::filesystem::path& file,
                      PrepareResult& result, const Progress& progress, const std::atomic<bool>& cancel);

}  // namespace installer
