#include "diagnostics/redact.h"
#include "platform/userdirs.h"


#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/pattern.h"
#include "foundation/helpers.h"

namespace {

bool isWord(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool isAlnum(unsigned char c) { return isWord(c) && c != '_'; }
bool isAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
bool isSep(unsigned char c) { return c == '\\' || c == '/'; }

unsigned char at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Case-insensitive comparison of a plain word (no separator rule).
bool wordAt(std::string_view text, std::size_t pos, std::string_view word) {
    if (text.size() - pos < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (fold(at(text, pos + i)) != fold(static_cast<unsigned char>(word[i]))) return false;
    return true;
}

constexpr std::array<std::string_view, 2> kSchemeWords{"bearer", "basic"};
// The credential key words, then those of cloud credential files and their
// JSON forms ("aws_secret_access_key = ...", "SecretAccessKey": "...").
constexpr std::array<std::string_view, 24> kKeyWords{
    "password",          "passwd",          "pwd",           "token",         "access_token",
    "refresh_token",     "id_token",        "api_key",       "api-key",       "apikey",
    "secret",            "client_secret",   "licence_key",   "license_key",   "licensekey",
    "licencekey",        "aws_secret_access_key", "secret_access_key", "secretaccesskey", "aws_session_token",
    "session_token",     "sessiontoken",    "secret_key",    "private_key"};

// A drive letter, or a Proton or Wine prefix's "drive_c" folder in its Linux
// form, then the profile root and the profile folder's name.
constexpr std::string_view kProfilePattern =
    "((?:[A-Za-z]:|drive_[A-Za-z])[\\\\/]+(?:Users|Documents and Settings)[\\\\/]+)[^\\\\/\\r\\n\"'<>|:*?]+";

const diagnostics::Pattern& profilePattern() {
    static const diagnostics::Pattern pattern = [] {
        diagnostics::Pattern p;
        diagnostics::PatternLimits limits;
        limits.matchLimit = 100000000;  // the pattern is linear; the limit only guards the process
        p.compile(kProfilePattern, nullptr, true, limits);
        return p;
    }();
    return pattern;
}

std::mutex& overrideMutex() {
    static std::mutex m;
    return m;
}
std::optional<redact_detail::AccountValues>& overrideValues() {
    static std::optional<redact_detail::AccountValues> values;
    return values;
}

std::string limited(std::string value) { return value.size() > 511 ? std::string() : value; }

}  // namespace

bool matchAt(std::string_view text, std::size_t position, std::string_view needle) {
    if (position > text.size() || text.size() - position < needle.size()) return false;
    for (std::size_t i = 0; i < needle.size(); ++i) {
        const unsigned char n = static_cast<unsigned char>(needle[i]);
        const unsigned char t = at(text, position + i);
        if (isSep(n)) {
            if (!isSep(t)) return false;
        } else if (fold(n) != fold(t)) {
            return false;
        }
    }
    return true;
}

void redactGamePath(std::string& text, const std::filesystem::path& gameFolder) {
    std::string folder = gameFolder.string();
    if (folder.empty()) return;
    // Absolute in POSIX form ("/x") or Windows form ("C:\x", "\x", also "C:x",
    // which has a root name); the rest after the root must not be empty or ".".
    std::size_t rootEnd = 0;
    if (folder.size() >= 2 && isAlpha(static_cast<unsigned char>(folder[0])) && folder[1] == ':') rootEnd = 2;
    else if (!isSep(static_cast<unsigned char>(folder[0]))) return;  // relative
    while (rootEnd < folder.size() && isSep(static_cast<unsigned char>(folder[rootEnd]))) ++rootEnd;
    std::string_view rest = std::string_view(folder).substr(rootEnd);
    while (!rest.empty() && isSep(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
    if (rest.empty() || rest == ".") return;
    while (!folder.empty() && isSep(static_cast<unsigned char>(folder.back()))) folder.pop_back();
    if (folder.size() < 4) return;

    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (matchAt(text, i, folder)) {
            const std::size_t end = i + folder.size();
            const bool goodEnd = end == text.size() || !(isWord(at(text, end)) || text[end] == '-' ||
                                                          text[end] == '.' || at(text, end) >= 128);
            if (goodEnd) {
                out += "<game>";
                i = end;
                continue;
            }
        }
        out += text[i++];
    }
    text = std::move(out);
}

void redactUserProfiles(std::string& text) {
    const diagnostics::Pattern& pattern = profilePattern();
    const auto mayHoldProfile = [](std::string_view t) {
        return t.find(':') != std::string_view::npos || t.find('_') != std::string_view::npos;
    };
    if (!mayHoldProfile(text)) return;
    std::string out;
    out.reserve(text.size());
    std::size_t lineStart = 0;
    diagnostics::PatternMatch m;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        const std::string_view line(text.data() + lineStart, lineEnd - lineStart);
        std::size_t pos = 0;
        // Only a line with a drive colon or a "drive_" folder can hold a
        // profile path; the pattern cannot reach across a line feed.
        if (mayHoldProfile(line)) {
            while (pos < line.size()) {
                const auto result = pattern.search(line, &m, pos);
                if (result == diagnostics::SearchResult::noMatch) break;
                if (result == diagnostics::SearchResult::tooComplex) {
                    // Never let an unmasked rest through: the rest of the line goes.
                    out += "<user>";
                    pos = line.size();
                    break;
                }
                out.append(line.substr(pos, m.begin() - pos));
                out.append(m.group(1));
                out += "<user>";
                pos = m.end();
            }
        }
        if (pos < line.size()) out.append(line.substr(pos));
        if (lineEnd < text.size()) out += '\n';
        lineStart = lineEnd + 1;
    }
    text = std::move(out);
}

void redactTokens(std::string& text) {
    if (text.find("eyJ") == std::string::npos) return;
    auto segmentEnd = [&](std::size_t p) {
        while (p < text.size() && (isWord(at(text, p)) || text[p] == '-')) ++p;
        return p;
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 3, "eyJ") == 0 && (i == 0 || !(isWord(at(text, i - 1)) || text[i - 1] == '-'))) {
            const std::size_t e1 = segmentEnd(i);
            if (e1 - i >= 11 && e1 < text.size() && text[e1] == '.') {
                const std::size_t e2 = segmentEnd(e1 + 1);
                if (e2 - (e1 + 1) >= 8 && e2 < text.size() && text[e2] == '.') {
                    const std::size_t e3 = segmentEnd(e2 + 1);
                    if (e3 - (e2 + 1) >= 8) {
                        out += "<token>";
                        i = e3;
                        continue;
                    }
                }
            }
        }
        out += text[i++];
    }
    text = std::move(out);
}

void redactSecrets(std::string& text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto endsValue = [&](unsigned char c) {
        return c < 33 || c == 127 || c == '"' || c == '&' || c == '\'' || c == ',' || c == ';' || c == '<' ||
               c == '>' || c == '\\';
    };
    while (i < n) {
        if (i > 0 && isWord(at(text, i - 1))) {
            out += text[i++];
            continue;
        }
        bool done = false;
        for (std::string_view word : kSchemeWords) {
            if (!wordAt(text, i, word)) continue;
            std::size_t p = i + word.size();
            if (p < n && isWord(at(text, p))) continue;
            const std::size_t blanks = p;
            while (p < n && isBlank(at(text, p))) ++p;
            if (p == blanks) continue;
            const std::size_t valueStart = p;
            bool strong = false;
            while (p < n && (isWord(at(text, p)) || std::strchr("~+/.=-", text[p]) != nullptr)) {
                if (isDigit(at(text, p)) || text[p] == '+' || text[p] == '/' || text[p] == '=') strong = true;
                ++p;
            }
            if (p - valueStart < 8 || !strong) continue;
            out.append(text, i, valueStart - i);
            out += "<credential>";
            i = p;
            done = true;
            break;
        }
        if (done) continue;
        for (std::string_view word : kKeyWords) {
            if (!wordAt(text, i, word)) continue;
            std::size_t p = i + word.size();
            if (p < n && isWord(at(text, p))) continue;
            // One quote may close the key ("password": ...).
            if (p < n && (text[p] == '"' || text[p] == '\'')) ++p;
            while (p < n && isBlank(at(text, p))) ++p;
            if (p >= n || (text[p] != '=' && text[p] != ':')) continue;
            ++p;
            while (p < n && isBlank(at(text, p))) ++p;
            if (p >= n) continue;
            // One quote may open the value, which then ends at its closing quote.
            char quote = 0;
            if (text[p] == '"' || text[p] == '\'') {
                quote = text[p];
                ++p;
            }
            const std::size_t valueStart = p;
            if (quote) {
                while (p < n && text[p] != quote && text[p] != '\n' && text[p] != '\r') ++p;
            } else {
                while (p < n && !endsValue(at(text, p))) ++p;
            }
            if (p == valueStart) continue;
            out.append(text, i, valueStart - i);
            out += "<secret>";
            i = p;
            done = true;
            break;
        }
        if (done) continue;
        out += text[i++];
    }
    text = std::move(out);
}

void redactEmails(std::string& text) {
    if (text.find('@') == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t lastEnd = 0;  // end of the last replacement; also what is copied so far
    for (std::size_t a = text.find('@'); a != std::string::npos; a = text.find('@', a + 1)) {
        if (a < lastEnd) continue;
        std::size_t local = a;
        while (local > lastEnd) {
            const unsigned char c = at(text, local - 1);
            if (isAlnum(c) || c == '.' || c == '_' || c == '+' || c == '-' || c >= 128) --local;
            else break;
        }
        if (local == a) continue;
        std::size_t p = a + 1;
        std::size_t labels = 0;
        std::size_t lastLabel = p;
        while (true) {
            const std::size_t start = p;
            while (p < n && (isAlnum(at(text, p)) || text[p] == '-')) ++p;
            if (p == start) break;
            ++labels;
            lastLabel = start;
            if (p + 1 < n && text[p] == '.' && isAlnum(at(text, p + 1))) {
                ++p;
                continue;
            }
            break;
        }
        if (labels < 2 || p - lastLabel < 2) continue;
        bool letters = true;
        for (std::size_t k = lastLabel; k < p; ++k) letters = letters && isAlpha(at(text, k));
        if (!letters) continue;
        out.append(text, lastEnd, local - lastEnd);
        out += "<email>";
        lastEnd = p;
    }
    if (lastEnd == 0) return;
    out.append(text, lastEnd, std::string::npos);
    text = std::move(out);
}

namespace {

// Copies the text, handing each maximal run of bytes for which `inRun` holds
// to `onRun(out, begin, end)`, which appends what stands for it and returns
// where the copy goes on (at or after `end`).
template <typename InRun, typename OnRun>
void rewriteRuns(std::string& text, InRun inRun, OnRun onRun) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (!inRun(at(text, i))) {
            out += text[i++];
            continue;
        }
        std::size_t e = i;
        while (e < n && inRun(at(text, e))) ++e;
        i = onRun(out, i, e);
    }
    text = std::move(out);
}

// Cuts the text into maximal runs of bytes for which `inRun` holds and
// replaces the runs that `masks` accepts (and are not directly after "/"),
// together with up to two "=" behind them when asked.
template <typename InRun, typename Masks>
void redactRuns(std::string& text, std::string_view placeholder, bool withTrailingEquals, InRun inRun, Masks masks) {
    rewriteRuns(text, inRun, [&](std::string& out, std::size_t i, std::size_t e) {
        const std::size_t n = text.size();
        const std::string_view run(text.data() + i, e - i);
        if ((i == 0 || text[i - 1] != '/') && masks(run)) {
            out += placeholder;
            if (withTrailingEquals)
                for (int k = 0; k < 2 && e < n && text[e] == '='; ++k) ++e;
        } else {
            out.append(run);
        }
        return e;
    });
}

}  // namespace

void redactHexRuns(std::string& text, std::string_view placeholder, bool withTrailingEquals) {
    redactRuns(text, placeholder, withTrailingEquals, isWord, [](std::string_view run) {
        if (run.size() < 32) return false;
        for (char c : run)
            if (!isHex(static_cast<unsigned char>(c))) return false;
        return true;
    });
}

void redactBase64Runs(std::string& text, std::string_view placeholder, bool withTrailingEquals) {
    redactRuns(
        text, placeholder, withTrailingEquals, [](unsigned char c) { return isWord(c) || c == '+' || c == '-'; },
        [](std::string_view run) {
            if (run.size() < 40) return false;
            bool digit = false, upper = false, lower = false;
            for (char ch : run) {
                const unsigned char c = static_cast<unsigned char>(ch);
                digit = digit || isDigit(c);
                upper = upper || (c >= 'A' && c <= 'Z');
                lower = lower || (c >= 'a' && c <= 'z');
            }
            return digit && upper && lower;
        });
}

void redactSids(std::string& text) {
    static constexpr std::string_view kMarker = "S-1-5-21-";
    if (text.find(kMarker) == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, kMarker.size(), kMarker) == 0 && (i == 0 || !isWord(at(text, i - 1)))) {
            i += kMarker.size();
            while (i < text.size() && (isDigit(at(text, i)) || text[i] == '-')) ++i;
            out += "<sid>";
            continue;
        }
        out += text[i++];
    }
    text = std::move(out);
}

namespace {

// The length of one path separator at `pos`: "/" or "\" (1), or its
// URL-encoded form "%2F" or "%5C" in either case (3); 0 for anything else.
std::size_t separatorAt(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    if (isSep(at(text, pos))) return 1;
    if (text[pos] == '%' && pos + 2 < text.size()) {
        const unsigned char hi = at(text, pos + 1), lo = fold(at(text, pos + 2));
        if ((hi == '2' && lo == 'f') || (hi == '5' && lo == 'c')) return 3;
    }
    return 0;
}

// The end of the run of separators that begins at `pos` (`pos` itself when
// none begins there).
std::size_t separatorsFrom(std::string_view text, std::size_t pos) {
    while (std::size_t length = separatorAt(text, pos)) pos += length;
    return pos;
}

// The start of the run of separators that ends at `end` (`end` itself when
// none ends there).
std::size_t separatorsBefore(std::string_view text, std::size_t end) {
    while (true) {
        if (end >= 1 && isSep(at(text, end - 1))) {
            --end;
        } else if (end >= 3 && separatorAt(text, end - 3) == 3) {
            end -= 3;
        } else {
            return end;
        }
    }
}

// True when a path begins with the separator at `pos`: nothing of a longer
// path stands before it ("/media" but not "x64/media"). A drive ("Z:\media")
// and a label ("path:/media") end at a colon.
bool startsPath(std::string_view text, std::size_t pos) {
    if (pos == 0) return true;
    const unsigned char c = at(text, pos - 1);
    return !(isWord(c) || c == '.' || c == '-' || c == '~' || c == '$' || c == '+' || c == '@' || c >= 128);
}

bool inAccountName(unsigned char c) {
    return isWord(c) || c == '.' || c == '-' || c == '@' || c == '$' || c == '+' || c >= 128;
}

// True when the "home" or "media" at `wordStart` is a folder of account
// folders: it follows a separator, and "media" stands at the root of a path
// ("/media", "Z:\media") or below "/run".
bool isHomeRoot(std::string_view text, std::size_t wordStart) {
    const std::size_t sepStart = separatorsBefore(text, wordStart);
    if (sepStart == wordStart) return false;
    if (wordAt(text, wordStart, "home")) return true;
    // "media" only at the root of a path, or below "/run".
    if (startsPath(text, sepStart)) return true;
    if (sepStart < 3 || !wordAt(text, sepStart - 3, "run")) return false;
    const std::size_t runSepStart = separatorsBefore(text, sepStart - 3);
    return runSepStart != sepStart - 3 && startsPath(text, runSepStart);
}

}  // namespace

void redactHomeFolders(std::string& text) {
    std::string out;
    const std::size_t n = text.size();
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = fold(at(text, i));
        std::size_t wordLength = 0;
        if (c == 'h' && wordAt(text, i, "home")) wordLength = 4;
        else if (c == 'm' && wordAt(text, i, "media")) wordLength = 5;
        if (wordLength == 0 || !isHomeRoot(text, i)) {
            ++i;
            continue;
        }
        const std::size_t nameStart = separatorsFrom(text, i + wordLength);
        if (nameStart == i + wordLength) {
            ++i;
            continue;
        }
        std::size_t nameEnd = nameStart;
        while (nameEnd < n && inAccountName(at(text, nameEnd))) ++nameEnd;
        const std::string_view name(text.data() + nameStart, nameEnd - nameStart);
        if (name.empty() || name == "." || name == "..") {
            i = nameStart;
            continue;
        }
        if (out.empty()) out.reserve(n);
        out.append(text, copied, nameStart - copied);
        out += "<user>";
        copied = i = nameEnd;
    }
    if (copied == 0) return;
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}

void redactSteamIds(std::string& text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    const auto digitsFrom = [&](std::size_t p) {
        while (p < n && isDigit(at(text, p))) ++p;
        return p;
    };
    // "_" joins names to ids ("userdata_7656119..."), so it is a boundary here.
    const auto freeAt = [&](std::size_t p) { return p >= n || !isWord(at(text, p)) || text[p] == '_'; };
    while (i < n) {
        const bool freeBefore = i == 0 || freeAt(i - 1);
        if (freeBefore && isDigit(at(text, i))) {
            // The 64-bit form: 17 digits of the individual-account range.
            const std::size_t e = digitsFrom(i);
            if (e - i == 17 && text.compare(i, 7, "7656119") == 0 && freeAt(e)) {
                out += "<steamid>";
            } else {
                out.append(text, i, e - i);
            }
            i = e;
            continue;
        }
        if (text.compare(i, 5, "[U:1:") == 0) {
            const std::size_t e = digitsFrom(i + 5);
            if (e > i + 5 && e < n && text[e] == ']') {
                out += "<steamid>";
                i = e + 1;
                continue;
            }
        }
        if (freeBefore && text.compare(i, 4, "U:1:") == 0) {
            // The account id without its brackets.
            const std::size_t e = digitsFrom(i + 4);
            if (e > i + 4 && e - (i + 4) <= 10 && freeAt(e) && (e == n || text[e] != ':')) {
                out += "<steamid>";
                i = e;
                continue;
            }
        }
        if (freeBefore && text.compare(i, 6, "STEAM_") == 0 && i + 10 < n && text[i + 6] >= '0' && text[i + 6] <= '5' &&
            text[i + 7] == ':' && (text[i + 8] == '0' || text[i + 8] == '1') && text[i + 9] == ':') {
            const std::size_t e = digitsFrom(i + 10);
            if (e > i + 10 && (e == n || !isWord(at(text, e)))) {
                out += "<steamid>";
                i = e;
                continue;
            }
        }
        out += text[i++];
    }
    text = std::move(out);
}

namespace {

// Four decimal numbers of 0 to 255 joined by dots.
bool isIpv4(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && isDigit(static_cast<unsigned char>(s[i])) && i - start < 3)
            value = value * 10 + static_cast<unsigned>(s[i++] - '0');
        if (i == start || value > 255 || (i < s.size() && isDigit(static_cast<unsigned char>(s[i])))) return false;
        ++parts;
        if (i == s.size()) return parts == 4;
        if (s[i] != '.' || parts == 4) return false;
        ++i;
    }
}

// Groups of 1 to 4 hexadecimal digits joined by ":", at most one "::", an
// IPv4 address as the last two groups allowed. A bare "::" or "::1" and a
// lone group beside "::" are left alone: nothing personal, and too close to
// other notations.
bool isIpv6(std::string_view s) {
    const std::size_t gap = s.find("::");
    if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) return false;
    int groups = 0;
    const auto countGroups = [&](std::string_view part, bool last) {
        if (part.empty()) return true;
        std::size_t i = 0;
        while (true) {
            std::size_t end = part.find(':', i);
            const std::string_view g = part.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
            if (last && end == std::string_view::npos && g.find('.') != std::string_view::npos) {
                if (!isIpv4(g)) return false;
                groups += 2;
                return true;
            }
            if (g.empty() || g.size() > 4) return false;
            for (char c : g)
                if (!isHex(static_cast<unsigned char>(c))) return false;
            ++groups;
            if (end == std::string_view::npos) return true;
            i = end + 1;
        }
    };
    if (gap == std::string_view::npos) return countGroups(s, true) && groups == 8;
    const std::string_view head = s.substr(0, gap), tail = s.substr(gap + 2);
    return countGroups(head, false) && countGroups(tail, true) && groups >= 2 && groups < 8;
}

// A dotted quad that is a version number far more often than anyone's
// address: one that begins with 0 (no host has such an address), one with a
// number written with a leading zero ("1.000.000.000", "2.01.3.4"), or one
// whose four numbers are single digits ("1.0.0.0", "3.0.0.1"; as addresses
// only a few public resolvers, nothing personal).
bool looksLikeVersion(std::string_view quad) {
    if (quad.front() == '0' || quad.size() == 7) return true;
    for (std::size_t k = 1; k + 1 < quad.size(); ++k)
        if (quad[k - 1] == '.' && quad[k] == '0' && isDigit(static_cast<unsigned char>(quad[k + 1]))) return true;
    return false;
}

bool afterVersionWord(std::string_view text, std::size_t pos) {
    while (pos > 0 && (text[pos - 1] == ' ' || text[pos - 1] == '\t' || text[pos - 1] == '=' || text[pos - 1] == ':'))
        --pos;
    return pos >= 7 && wordAt(text, pos - 7, "version");
}

// Words that name an address, or what is done with one, rather than a
// program: after them a dotted quad is an address, also when they are
// capitalised or part of a longer name ("IP-Address", "Remote_Host").
constexpr std::string_view kAddressWords[] = {
    "ip",        "ipv4",       "ipv6",     "ips",       "addr",     "address",   "host",    "hostname",
    "server",    "peer",       "remote",   "local",     "client",   "endpoint",  "gateway", "dns",
    "proxy",     "router",     "from",     "to",        "at",       "via",       "by",      "on",
    "connect",   "connecting", "connected", "connection", "resolve", "resolving", "resolved", "bind",
    "listen",    "listening",  "public",   "external",  "wan",      "lan",       "ping",    "pinging",
    "send",      "sending",    "sent",     "receive",   "receiving", "received", "reply",   "lookup",
    "src",       "dst",        "source",   "destination", "target", "origin",    "user",    "player",
};

bool isAddressWord(std::string_view part) {
    for (std::string_view word : kAddressWords)
        if (part.size() == word.size() && wordAt(part, 0, word)) return true;
    return false;
}

// True when the name of a program or file ends at `end`: a run of word
// characters, "." and "-" holding a capital letter ("ELS", "NativeUI") or
// ending in a file extension ("compulite.dll"), none of whose parts is a word
// of an address.
bool nameEndsAt(std::string_view text, std::size_t end) {
    std::size_t begin = end;
    while (begin > 0) {
        const unsigned char c = at(text, begin - 1);
        if (!(isWord(c) || c == '.' || c == '-')) break;
        --begin;
    }
    std::string_view name = text.substr(begin, end - begin);
    while (!name.empty() && (name.back() == '.' || name.back() == '-')) name.remove_suffix(1);
    if (name.empty()) return false;
    std::size_t partStart = 0;
    for (std::size_t k = 0; k <= name.size(); ++k) {
        if (k < name.size() && name[k] != '.' && name[k] != '-' && name[k] != '_') continue;
        if (isAddressWord(name.substr(partStart, k - partStart))) return false;
        partStart = k + 1;
    }
    bool capital = false;
    for (char ch : name) capital = capital || (ch >= 'A' && ch <= 'Z');
    if (capital) return true;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot - 1 < 2 || name.size() - dot - 1 > 4) return false;
    for (std::size_t k = dot + 1; k < name.size(); ++k)
        if (!isAlpha(at(name, k))) return false;
    return true;
}

// True when the dotted quad at [begin, end) stands where a program's version
// does: right after a name and blanks ("ELS 1.10.1.12"), or alone in
// parentheses after a name or file name ("Compulite.dll (1.9.12.4)").
bool inVersionPlace(std::string_view text, std::size_t begin, std::size_t end) {
    std::size_t p = begin;
    bool parenthesised = false;
    if (p > 0 && text[p - 1] == '(') {
        if (end >= text.size() || text[end] != ')') return false;
        parenthesised = true;
        --p;
    }
    const std::size_t blanksEnd = p;
    while (p > 0 && isBlank(at(text, p - 1))) --p;
    if (p == blanksEnd && !parenthesised) return false;
    return nameEndsAt(text, p);
}

}  // namespace

void redactIpAddresses(std::string& text) {
    const auto inRun = [](unsigned char c) { return isHex(c) || c == ':' || c == '.'; };
    // "_" joins names to addresses ("host_10.1.2.3"): it glues nothing here.
    const auto gluing = [](unsigned char c) { return isWord(c) && c != '_'; };
    rewriteRuns(text, inRun, [&](std::string& out, std::size_t i, std::size_t e) {
        const std::size_t n = text.size();
        // A colon right after a word ends a label ("IP:10.1.2.3", "addr:...").
        if (text[i] == ':' && i > 0 && gluing(at(text, i - 1))) {
            out += ':';
            ++i;
        }
        const bool glued = (i > 0 && gluing(at(text, i - 1))) || (e < n && gluing(at(text, e)));
        std::size_t body = e;
        while (body > i && text[body - 1] == '.') --body;  // a full stop after the address
        const std::string_view run(text.data() + i, body - i);
        const bool hasDigit =
            std::any_of(run.begin(), run.end(), [](char c) { return isDigit(static_cast<unsigned char>(c)); });
        if (glued || run.empty()) {
            out.append(text, i, e - i);
        } else if (run.find(':') != std::string_view::npos && hasDigit && isIpv6(run)) {
            // Without any digit ("Dead::Beef") it is a name, not an address.
            out += "<ip>";
            out.append(text, body, e - body);
        } else {
            // IPv4 addresses between the colons (an address with its port).
            const bool alone = run.find(':') == std::string_view::npos;
            std::size_t p = i;
            while (p < body) {
                std::size_t q = text.find(':', p);
                if (q == std::string::npos || q > body) q = body;
                std::size_t pieceEnd = q;
                while (pieceEnd > p && text[pieceEnd - 1] == '.') --pieceEnd;
                const std::string_view piece(text.data() + p, pieceEnd - p);
                const bool address = isIpv4(piece) && !looksLikeVersion(piece) &&
                                     !(p == i && afterVersionWord(text, i)) &&
                                     !(alone && inVersionPlace(text, p, pieceEnd));
                if (address) out += "<ip>";
                else out.append(piece);
                out.append(text, pieceEnd, q - pieceEnd);
                if (q < body) out += ':';
                p = q + 1;
            }
            out.append(text, body, e - body);
        }
        return e;
    });
}

void redactCloudKeys(std::string& text) {
    static constexpr std::array<std::string_view, 11> kAwsPrefixes{"AKIA", "ASIA", "AGPA", "AIDA", "AROA", "AIPA",
                                                                   "ANPA", "ANVA", "ASCA", "ABIA", "ACCA"};
    const auto isUpperOrDigit = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || isDigit(c); };
    const auto isTokenChar = [](unsigned char c) { return isWord(c) || c == '-'; };
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const bool freeBefore = i == 0 || !(isTokenChar(at(text, i - 1)) || text[i - 1] == '.');
        if (freeBefore && i + 20 <= n) {
            // An AWS access key id: a kind prefix and 16 upper-case letters or digits.
            bool aws = false;
            for (std::string_view prefix : kAwsPrefixes) aws = aws || text.compare(i, 4, prefix) == 0;
            for (std::size_t k = i + 4; aws && k < i + 20; ++k) aws = isUpperOrDigit(at(text, k));
            if (aws && (i + 20 == n || !isAlnum(at(text, i + 20)))) {
                out += "<secret>";
                i += 20;
                continue;
            }
        }
        if (text[i] == '/' && wordAt(text, i, "/webhooks/")) {
            // A webhook's address: its id, then the token that lets anyone post.
            std::size_t id = i + 10;
            while (id < n && isDigit(at(text, id))) ++id;
            std::size_t token = id + 1;
            while (token < n && isTokenChar(at(text, token))) ++token;
            if (id - (i + 10) >= 15 && id < n && text[id] == '/' && token - (id + 1) >= 20) {
                out.append(text, i, id + 1 - i);
                out += "<secret>";
                i = token;
                continue;
            }
        }
        if (freeBefore && (text[i] == 'M' || text[i] == 'N' || text[i] == 'O')) {
            // A Discord token: the account id in base64, a time stamp and a signature.
            std::size_t e1 = i;
            while (e1 < n && isTokenChar(at(text, e1))) ++e1;
            if (e1 - i >= 23 && e1 - i <= 28 && e1 < n && text[e1] == '.') {
                std::size_t e2 = e1 + 1;
                while (e2 < n && isTokenChar(at(text, e2))) ++e2;
                if (e2 - e1 - 1 >= 6 && e2 - e1 - 1 <= 7 && e2 < n && text[e2] == '.') {
                    std::size_t e3 = e2 + 1;
                    while (e3 < n && isTokenChar(at(text, e3))) ++e3;
                    // Dotted names of code have no digits where a token has them.
                    const auto holds = [&](std::size_t from, std::size_t to, bool (*test)(unsigned char)) {
                        for (std::size_t k = from; k < to; ++k)
                            if (test(at(text, k))) return true;
                        return false;
                    };
                    const auto isLower = [](unsigned char c) { return c >= 'a' && c <= 'z'; };
                    const auto isUpper = [](unsigned char c) { return c >= 'A' && c <= 'Z'; };
                    if (e3 - e2 - 1 >= 27 && holds(i, e1, isDigit) && holds(e2 + 1, e3, isDigit) &&
                        holds(e2 + 1, e3, isLower) && holds(e2 + 1, e3, isUpper)) {
                        out += "<secret>";
                        i = e3;
                        continue;
                    }
                }
            }
        }
        out += text[i++];
    }
    text = std::move(out);
}

void replaceEnvValue(std::string& text, std::string_view value, std::string_view placeholder) {
    if (value.size() < 3) return;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (matchAt(text, i, value) && (i == 0 || !isAlnum(at(text, i - 1))) &&
            (i + value.size() == text.size() || !isAlnum(at(text, i + value.size())))) {
            out += placeholder;
            i += value.size();
            continue;
        }
        out += text[i++];
    }
    text = std::move(out);
}

namespace redact_detail {

AccountValues currentAccountValues() {
    {
        std::lock_guard<std::mutex> lock(overrideMutex());
        if (overrideValues()) return *overrideValues();
    }
    AccountValues values;
    const std::string user = platform::currentUserName();
    if (!user.empty())
        values.userName = limited(user);
    else
        values.userName = getEnv("USER");
    const std::string host = platform::computerName();
    if (!host.empty()) values.computerName = limited(host);
    values.userDomain = getEnv("USERDOMAIN");
    return values;
}

void setAccountValuesOverride(std::optional<AccountValues> values) {
    std::lock_guard<std::mutex> lock(overrideMutex());
    overrideValues() = std::move(values);
}

}  // namespace redact_detail

std::string redactText(std::string_view input, const std::filesystem::path& gameFolder) {
    std::string text(input);
    redactGamePath(text, gameFolder);
    redactUserProfiles(text);
    redactHomeFolders(text);
    redactTokens(text);
    redactSecrets(text);
    redactEmails(text);
    redactHexRuns(text, "<secret>", false);
    redactBase64Runs(text, "<secret>", true);
    redactSids(text);
    redactSteamIds(text);
    redactCloudKeys(text);
    redactIpAddresses(text);
    const redact_detail::AccountValues account = redact_detail::currentAccountValues();
    replaceEnvValue(text, account.userName, "<user>");
    replaceEnvValue(text, account.computerName, "<computer>");
    replaceEnvValue(text, account.userDomain, "<domain>");
    return text;
}
