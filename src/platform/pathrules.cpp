// The rules for relative paths from outside, UTF-8, letter case and the
// order in which names are shown: the same on every system. The resolver
// that looks names up in folders is in posix/ and win32/.
#include "platform/pathrules.h"

#include <algorithm>
#include <cerrno>

#include "platform/winerror.h"

namespace platform {
namespace {

// Judges relative paths as text, without touching a disk, and holds the UTF-8 and letter-case
// helpers that judging and listing names need. checkRelativePath cuts a path at its separators and
// passes its names to checkName, which relies on isValidUtf8 and isReservedDeviceName;
// refusalError turns the outcome into an error code. Validation, decoding and display repair share
// utf8SequenceAt, so they agree on what a valid sequence is. Sorting goes through
// compareForDisplay. The functions keep no state between calls.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The name must not be empty, because back() is called on it; checkRelativePath refuses empty
// components first. The order of the tests decides which reason is reported when several apply.
PathRefusal checkName(std::string_view name, const RelPathOptions& options) {
    if (!isValidUtf8(name)) return PathRefusal::invalidUtf8;
    // This test and the device name test apply even when windowsNameRules is off.
    if (name.find(':') != std::string_view::npos) return PathRefusal::colon;
    if (options.windowsNameRules) {
        // Read as unsigned, bytes of multi-byte characters are 0x80 and up; as a signed char they
        // would be negative and count as control characters.
        for (unsigned char c : name)
            if (c < 0x20 || c == 0x7F || c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|')
                return PathRefusal::invalidChar;
        if (name.back() == '.' || name.back() == ' ') return PathRefusal::trailingDotOrSpace;
    }
    if (isReservedDeviceName(name)) return PathRefusal::reservedName;
    return PathRefusal::none;
}

}  // namespace

std::error_code refusalError(PathRefusal refusal) {
    switch (refusal) {
    case PathRefusal::none:
        return {};
    case PathRefusal::empty:
    case PathRefusal::rooted:
    case PathRefusal::driveQualified:
    case PathRefusal::dotDot:
    case PathRefusal::dot:
    case PathRefusal::emptyComponent:
        return winError(kErrBadPathname);
    case PathRefusal::colon:
    case PathRefusal::reservedName:
    case PathRefusal::invalidUtf8:
    case PathRefusal::invalidChar:
    case PathRefusal::trailingDotOrSpace:
        return winError(kErrInvalidName);
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return winError(kErrInvalidName);
}

// The length and byte positions stay the same. UTF-8 text is not harmed, as the byte of "\" never
// occurs inside a multi-byte sequence.
std::string normalizeSeparators(std::string_view rel) {
    std::string out(rel);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

bool isReservedDeviceName(std::string_view name) {
    // The stem ends at the first dot, so "nul.tar.gz" gives "nul"; without a dot, find returns
    // npos and the whole name is the stem. ".nul" has an empty stem and is not reserved.
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    // Every reserved name has three or four letters.
    if (stem.size() != 3 && stem.size() != 4) return false;
    const std::string upper = asciiUpper(stem);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0))
        return upper[3] >= '1' && upper[3] <= '9';
    return false;
}

namespace {
// Length of the valid UTF-8 sequence at p, or 0.
std::size_t utf8SequenceAt(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    if (c < 0x80) return 1;
    int extra;
    unsigned long cp;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return 0;  // continuation byte, overlong lead (C0, C1) or beyond F4
    }
    // The sequence takes extra + 1 bytes. This test comes before the loop so that a sequence cut
    // off by the end of the text is not read past it.
    if (end - p <= extra) return 0;
    for (int i = 1; i <= extra; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC starts with 0x02, becomes 0x82, then
        // 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // E0 80 80 would decode to 0, which fits in one byte. Two-byte forms need no test here because
    // the leads C0 and C1 are refused above.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return 0;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;                                  // surrogate
    // The lead F4 still allows values that are too high: F4 90 80 80 gives 0x110000.
    if (cp > 0x10FFFF) return 0;
    return static_cast<std::size_t>(extra) + 1;
}
}  // namespace

std::string toDisplayUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const std::size_t n = utf8SequenceAt(p, end);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moving a single byte lets a valid character right after a bad byte survive. A
            // cut-off E2 82 therefore shows as two replacement characters.
            ++p;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    return out;
}

// Picks the shortest form: U+00C5 becomes C3 85. The value itself is not checked, so callers rule
// out surrogates first, as peVersionString does by passing U+FFFD instead.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const std::size_t n = utf8SequenceAt(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}


// `rel` must not view a string held in `components`, because those strings are overwritten while
// `rel` is still being read.
PathRefusal checkRelativePath(std::string_view rel, std::vector<std::string>* components,
                              const RelPathOptions& options) {
    // The names go straight into `components`, into the strings it holds
    // already where it has them (a caller that checks many paths with one
    // vector allocates nothing for names no longer than those before); it is
    // emptied when the path is refused.
    std::size_t count = 0;
    const auto refuse = [&](PathRefusal why) {
        if (components) components->clear();
        return why;
    };
    if (rel.empty()) return refuse(PathRefusal::empty);
    // "\\" separates names as "/" does.
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    if (separator(rel.front())) return refuse(PathRefusal::rooted);
    // Tested before any name is checked, so "C:x" is reported as driveQualified, while "ab:c"
    // reaches checkName and is reported as colon.
    if (rel.size() >= 2 && rel[1] == ':' && isDriveLetter(rel[0])) return refuse(PathRefusal::driveQualified);

    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        while (end < rel.size() && !separator(rel[end])) ++end;
        const std::string_view name = rel.substr(start, end - start);
        // For "a/" the next start equals the size of the path, substr gives an empty name, and the
        // trailing separator is refused here.
        if (name.empty()) return refuse(PathRefusal::emptyComponent);
        if (name == "..") return refuse(PathRefusal::dotDot);
        if (name == ".") {
            if (!options.allowDotComponents) return refuse(PathRefusal::dot);
        } else {
            if (auto why = checkName(name, options); why != PathRefusal::none) return refuse(why);
            if (components) {
                if (count < components->size()) (*components)[count].assign(name);
                else components->emplace_back(name);
            }
            // Counted even without a vector, because the test after the loop needs it.
            ++count;
        }
        if (end == rel.size()) break;
        start = end + 1;
    }
    if (count == 0) return refuse(PathRefusal::dot);  // nothing but "." components
    // Drops names left from an earlier, longer path: after three names, a path of one name must
    // leave one.
    if (components) components->resize(count);
    return PathRefusal::none;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upperAscii(c);
    return out;
}

bool equalsFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

int compareForDisplay(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned values put bytes from 0x80 up after ASCII. The upper-case fold matters for
        // characters between the two letter ranges: "_" (0x5F) sorts after "B" (0x42), though it
        // is below "b" (0x62).
        const auto ca = static_cast<unsigned char>(upperAscii(a[i]));
        const auto cb = static_cast<unsigned char>(upperAscii(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Only names equal when folded get here: "A" comes before "a". Zero thus means identical
    // bytes, unlike equalsFolded, and sortForDisplay gives one fixed order whatever the input
    // order.
    const int exact = a.compare(b);
    return exact < 0 ? -1 : (exact > 0 ? 1 : 0);
}

void sortForDisplay(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return lessForDisplay(a, b); });
}

std::string Resolution::relative() const {
    std::string out;
    for (const auto& name : names) {
        // Names must not be empty: after an empty first name no separator would be added.
        if (!out.empty()) out += '/';
        out += name;
    }
    return out;
}

bool decodeUtf8At(std::string_view text, std::size_t& index, char32_t& cp) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + index;
    const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
    // At the end `index` stays where it is, so a caller's loop must test for the end itself rather
    // than wait for progress. `cp` is left unchanged whenever false is returned.
    if (p >= end) return false;
    const std::size_t n = utf8SequenceAt(p, end);
    if (n == 0) {
        ++index;
        return false;
    }
    // The mask removes the length bits of the lead byte; utf8SequenceAt has already checked the
    // bytes, so they are only combined here.
    char32_t value = n == 1 ? p[0] : n == 2 ? (p[0] & 0x1Fu) : n == 3 ? (p[0] & 0x0Fu) : (p[0] & 0x07u);
    for (std::size_t k = 1; k < n; ++k) value = (value << 6) | (p[k] & 0x3Fu);
    cp = value;
    index += n;
    return true;
}


}  // namespace platform
