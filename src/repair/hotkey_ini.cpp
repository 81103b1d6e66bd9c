/*
 * Reads a small settings file into memory and takes its lines apart without altering a byte. The
 * reader fills a buffer up to a fixed limit, the splitter yields offsets into that text, and the
 * line parser yields offsets into one line. Added together, they give the exact place of a value
 * in the file. Lines the parser cannot read unambiguously are reported as not ok rather than
 * guessed at.
 */
#include "repair/hotkey_ini.h"

#include <cerrno>

#include "platform/fd.h"
#include "platform/fs.h"

namespace hotkeys {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Lets the first line's key begin after the byte-order mark instead of including it.
std::size_t bomLength(std::string_view line) {
    return line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF &&
                   static_cast<unsigned char>(line[1]) == 0xBB && static_cast<unsigned char>(line[2]) == 0xBF
               ? 3
               : 0;
}

}  // namespace

bool readFile(const std::filesystem::path& path, std::string& text) {
    // Non-blocking so that a FIFO planted in place of the file cannot hang the
    // caller; only a regular file is read, and never more than one byte past
    // the limit, so a huge or sparse file costs no memory.
    int err = 0;
    platform::UniqueFd fd = platform::openPath(
        path, platform::Open::read | platform::Open::nonBlocking | platform::Open::noFollow, err);
    if (!fd) return false;
    platform::FileStatus st;
    if (platform::statFd(fd.get(), st) != 0 || !st.isFile()) return false;
    std::string out;
    const std::size_t cap = kMaxSettingsFileBytes + 1;
    // One byte more than the reported size, so that a short read proves the end: a 100-byte file
    // gets 101 bytes of room, the read returns 100 and the loop stops.
    out.resize(st.size < cap ? static_cast<std::size_t>(st.size) + 1 : cap);
    std::size_t have = 0;
    for (;;) {
        if (have == out.size()) {
            // A buffer filled to the cap holds one byte more than is allowed, which the size check
            // after the loop refuses.
            if (out.size() >= cap) break;
            // Reached when the file holds more than its reported size, for instance because it
            // grew meanwhile. A buffer of 101 bytes becomes 4298.
            out.resize(std::min(cap, out.size() * 2 + 4096));
        }
        const std::size_t want = out.size() - have;
        const std::size_t n = platform::readFull(fd.get(), out.data() + have, want, &err);
        if (err != 0) return false;
        have += n;
        if (n < want) break;  // the end of the file
    }
    if (have > kMaxSettingsFileBytes) return false;
    out.resize(have);
    // The caller's text is replaced only on success.
    text = std::move(out);
    return true;
}

bool looksLikeText(std::string_view text) {
    if (text.size() >= 2) {
        const auto a = static_cast<unsigned char>(text[0]);
        const auto b = static_cast<unsigned char>(text[1]);
        if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) return false;
    }
    return text.find('\0') == std::string_view::npos;
}

// "a\r\nb\n" gives (0,1), (3,4) and (5,5). An empty text gives the single range (0,0), so the
// result has at least one line.
std::vector<LineRange> splitLines(std::string_view text) {
    std::vector<LineRange> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t lineEnd = text.find('\n', start);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        std::size_t end = lineEnd;
        if (end > start && text[end - 1] == '\r') --end;
        lines.emplace_back(start, end);
        if (lineEnd == text.size()) break;
        start = lineEnd + 1;
    }
    return lines;
}

bool parseSectionHeader(std::string_view line, std::string& section) {
    std::size_t pos = line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF ? 3 : 0;
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != '[') return false;
    // The first closing bracket ends the name and what follows it is ignored. `section` is set
    // only when the result is true.
    const std::size_t close = line.find(']', pos + 1);
    if (close == std::string_view::npos) return false;
    section = std::string(line.substr(pos + 1, close - pos - 1));
    return true;
}

// Each early return gives a result with `ok` false and empty fields, so blank lines, comments and
// section headers need no separate answer.
IniLine parseIniLine(std::string_view line) {
    IniLine out;
    std::size_t pos = bomLength(line);
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    if (pos >= line.size()) return out;
    const char first = line[pos];
    if (first == ';' || first == '#' || first == '[') return out;
    if (line.compare(pos, 2, "//") == 0) return out;
    const std::size_t eq = line.find('=', pos);
    if (eq == std::string_view::npos) return out;
    std::size_t keyEnd = eq;
    while (keyEnd > pos && isBlank(line[keyEnd - 1])) --keyEnd;
    if (keyEnd == pos) return out;
    std::size_t valueStart = eq + 1;
    while (valueStart < line.size() && isBlank(line[valueStart])) ++valueStart;
    std::size_t valueEnd = valueStart;
    while (valueEnd < line.size()) {
        const char c = line[valueEnd];
        // The value ends at the first blank, ";" or "//", so it cannot contain any of them.
        if (isBlank(c) || c == ';') break;
        if (line.compare(valueEnd, 2, "//") == 0) break;
        ++valueEnd;
    }
    std::size_t rest = valueEnd;
    while (rest < line.size() && isBlank(line[rest])) ++rest;
    // After the value only blanks or a comment may follow. "Key = F5 ; menu" yields F5, while "Key
    // = F5 F6" is refused, as replacing the first word alone would leave the second behind.
    if (rest < line.size() && line[rest] != ';' && line.compare(rest, 2, "//") != 0) return out;
    if (valueEnd == valueStart) return out;
    out.ok = true;
    out.key = std::string(line.substr(pos, keyEnd - pos));
    out.value = std::string(line.substr(valueStart, valueEnd - valueStart));
    out.valueStart = valueStart;
    out.valueEnd = valueEnd;
    return out;
}

// Looks at the path itself and not at its target. A path that cannot be looked up gives false.
bool isLink(const std::filesystem::path& path) {
    platform::FileStatus st;
    return platform::statPath(path, st, platform::Follow::no) == 0 && st.isLink();
}

}  // namespace hotkeys
