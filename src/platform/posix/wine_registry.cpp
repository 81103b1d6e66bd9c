/*
 * Reads Wine's text registry files and looks up single values in them; it writes nothing.
 * WineRegistryFile walks the whole text once, checking its lines and keeping only offsets of each
 * key's name and body; a later read decodes just the names it compares and the value asked for.
 * Both passes use the same helpers, which only check when their output is null. The offsets point
 * into the mapped or owned text, so text and keys are replaced and dropped together.
 * PrefixRegistry loads a prefix's two files on first use, and the last functions relate host paths
 * to prefixes and Windows paths.
 */
#include "platform/wine_registry.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/fd.h"
#include "platform/pathrules.h"
#include "platform/winerror.h"

namespace platform {

namespace {

// Larger than any prefix's registry; a file beyond it is not one.
constexpr std::uint64_t kMaxRegistryFile = 512ull * 1024 * 1024;
// Compared as the start of the first line, so more text after it is accepted.
constexpr std::string_view kHeader = "WINE REGISTRY Version 2";

// Gives -1 for any other character, which callers use both to end a run of digits and to refuse
// bad data.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends UTF-16 units as UTF-8, pairing surrogates; a lone surrogate becomes U+FFFD.
class Utf16Sink {
public:
    // With a null pointer unit() and byte() do nothing, so the same parsing code serves as a pure
    // check.
    explicit Utf16Sink(std::string* out) : out_(out) {}
    void unit(std::uint32_t u) {
        if (!out_) return;
        if (high_) {
            const std::uint32_t h = high_;
            high_ = 0;
            if (u >= 0xDC00 && u <= 0xDFFF) {
                // Each half carries 10 bits. 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200
                // = 0x1F600.
                appendUtf8(*out_, static_cast<char32_t>(0x10000 + ((h - 0xD800) << 10) + (u - 0xDC00)));
                return;
            }
            // The waiting high half had no partner. It is replaced here, and the present unit then
            // goes on to be handled by itself.
            appendUtf8(*out_, U'\uFFFD');
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            high_ = u;
            return;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) u = 0xFFFD;
        appendUtf8(*out_, static_cast<char32_t>(u));
    }
    void byte(char c) {
        if (!out_) return;
        // A high half still waiting must come out before this byte, or the order of the text would
        // change. The byte itself is copied unchanged.
        finish();
        *out_ += c;
    }
    // Must be called at the end of a text, or a high half in last place would be lost without a
    // trace.
    void finish() {
        if (out_ && high_) appendUtf8(*out_, U'\uFFFD');
        high_ = 0;
    }

private:
    std::string* out_;
    // Zero means that none is waiting, which is unambiguous because high surrogates start at
    // 0xD800.
    std::uint32_t high_ = 0;
};

// Decodes the escaped text at `pos` up to the unescaped `close`; `pos` ends
// after it. False when the text ends first. `out` may be null (check only).
bool unescapeUntil(std::string_view line, std::size_t& pos, char close, std::string* out) {
    Utf16Sink sink(out);
    while (pos < line.size()) {
        const char c = line[pos++];
        // An escaped closing character never gets here as c: the backslash branch below consumes
        // it together with its backslash.
        if (c == close) {
            sink.finish();
            return true;
        }
        if (c != '\\') {
            sink.byte(c);
            continue;
        }
        if (pos >= line.size()) return false;
        const char e = line[pos++];
        switch (e) {
            case 'a': sink.unit(7); break;
            case 'b': sink.unit(8); break;
            case 'e': sink.unit(27); break;
            case 'f': sink.unit(12); break;
            case 'n': sink.unit(10); break;
            case 'r': sink.unit(13); break;
            case 't': sink.unit(9); break;
            case 'v': sink.unit(11); break;
            case 'x': {
                // Takes at most four digits and stops at the first character that is no hex digit:
                // \x41g gives "A" and then "g".
                std::uint32_t value = 0;
                int digits = 0;
                while (digits < 4 && pos < line.size() && hexDigit(line[pos]) >= 0) {
                    value = value * 16 + static_cast<std::uint32_t>(hexDigit(line[pos++]));
                    ++digits;
                }
                // An \x without digits is kept as the letter x and is not an error.
                if (digits == 0) sink.byte('x');
                else sink.unit(value);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    // Octal, at most three digits: \101 gives 65, the letter A, and \0 gives the
                    // NUL that separates the strings of a list.
                    std::uint32_t value = static_cast<std::uint32_t>(e - '0');
                    for (int digits = 1; digits < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7';
                         ++digits)
                        value = value * 8 + static_cast<std::uint32_t>(line[pos++] - '0');
                    sink.unit(value);
                } else {
                    // Any other escaped character stands for itself, which covers the backslash,
                    // the quote and the closing bracket.
                    sink.byte(e);
                }
        }
    }
    return false;
}

// "a\\b\\" and "A/b" are one key.
std::string foldedKey(std::string_view subKey) {
    // Only ASCII letters are lowered; other bytes must match exactly. Leading, trailing and
    // repeated separators vanish, so "\Software//Wine\" becomes "software\wine".
    std::string out;
    out.reserve(subKey.size());
    for (char c : subKey) {
        if (c == '/') c = '\\';
        if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

// Also takes off a carriage return, so files with CRLF line ends read the same.
std::string_view trimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The parts of one value: its name, and its data text after "=".
struct ValueLine {
    std::string name;
    // A view into the line and not a copy, so it is good only while the registry text stays in
    // place.
    std::string_view data;
};

// Reads "name"=... or @=...; false with `why` when the line is none.
bool splitValueLine(std::string_view line, ValueLine& out, const char*& why, bool wantName) {
    // The line must not be empty, since its first character is read at once; both callers skip
    // blank lines first.
    std::size_t pos = 0;
    if (line[0] == '@') {
        pos = 1;
        // "@" marks the key's default value, which has no name. Clearing matters when the
        // structure already held one.
        if (wantName) out.name.clear();
    } else if (line[0] == '"') {
        pos = 1;
        if (!unescapeUntil(line, pos, '"', wantName ? &out.name : nullptr)) {
            why = "a value name without its closing quote";
            return false;
        }
    } else {
        why = "a line that is no key, value or comment";
        return false;
    }
    if (pos >= line.size() || line[pos] != '=') {
        why = "a value name without \"=\"";
        return false;
    }
    out.data = line.substr(pos + 1);
    return true;
}

// Hex bytes "01,02,ff" (possibly empty, possibly ending in ","); false on anything else.
bool hexBytes(std::string_view text, std::string* out) {
    std::size_t pos = 0;
    text = trimRight(text);
    while (pos < text.size()) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        if (pos >= text.size()) break;
        const int hi = hexDigit(text[pos]);
        // The second digit is looked at only if there is one; a single digit at the end gives -1
        // and is refused.
        const int lo = pos + 1 < text.size() ? hexDigit(text[pos + 1]) : -1;
        if (hi < 0 || lo < 0) return false;
        if (out) *out += static_cast<char>(hi * 16 + lo);
        pos += 2;
        if (pos < text.size()) {
            if (text[pos] != ',') return false;
            // A comma may be the last character: the loop then ends normally. That allows lists
            // whose final comma stood before a line break.
            ++pos;
        }
    }
    return true;
}

// The type and data of a value. `data` is the text after "=", with hex
// continuation lines joined (their "\" and line breaks taken out).
bool decodeData(std::string_view data, RegistryValue* out, const char*& why) {
    data = trimRight(data);
    auto fail = [&](const char* reason) {
        why = reason;
        return false;
    };
    // Registry type 1 is a plain string, the type of a value written as bare quoted text.
    std::uint32_t type = 1;
    std::string_view rest;
    if (startsWith(data, "\"")) {
        rest = data;
    } else if (startsWith(data, "str(")) {
        const std::size_t close = data.find("):");
        // The digits start at index 4, so a "):" found at 4 means empty brackets.
        if (close == std::string_view::npos || close == 4) return fail("a str() value without its type");
        // The type is in hex: "str(2):" is an expandable string and "str(7):" a list of strings.
        type = 0;
        for (std::size_t i = 4; i < close; ++i) {
            const int d = hexDigit(data[i]);
            if (d < 0) return fail("a str() value with a bad type");
            type = type * 16 + static_cast<std::uint32_t>(d);
        }
        rest = data.substr(close + 2);
        // The string code at the end starts reading at index 1, so the opening quote has to be
        // proved here.
        if (!startsWith(rest, "\"")) return fail("a str() value without its quoted text");
    } else if (startsWith(data, "dword:")) {
        const std::string_view digits = data.substr(6);
        // Eight hex digits are 32 bits, so the limit keeps number from overflowing.
        // "dword:0000001f" gives 31.
        if (digits.empty() || digits.size() > 8) return fail("a dword value that is not 1 to 8 hex digits");
        std::uint32_t number = 0;
        for (char c : digits) {
            const int d = hexDigit(c);
            if (d < 0) return fail("a dword value that is not 1 to 8 hex digits");
            number = number * 16 + static_cast<std::uint32_t>(d);
        }
        // Sets only type and number; read() hands over a value it has already emptied.
        if (out) {
            out->type = RegistryType::dword;
            out->number = number;
        }
        return true;
    } else if (startsWith(data, "hex")) {
        // Index of the colon: 3 for "hex:", and for "hex(7):" the bracket is at 5 and the colon at
        // 6. Without brackets the type is 3, binary.
        std::size_t colon = 3;
        type = 3;
        if (data.size() > 3 && data[3] == '(') {
            const std::size_t close = data.find("):");
            if (close == std::string_view::npos || close == 4) return fail("a hex() value without its type");
            type = 0;
            for (std::size_t i = 4; i < close; ++i) {
                const int d = hexDigit(data[i]);
                if (d < 0) return fail("a hex() value with a bad type");
                type = type * 16 + static_cast<std::uint32_t>(d);
            }
            colon = close + 1;
        }
        if (colon >= data.size() || data[colon] != ':') return fail("a hex value without \":\"");
        std::string bytes;
        // The bytes are checked even when no output is wanted, so index() refuses bad hex before
        // any value is read.
        if (!hexBytes(data.substr(colon + 1), out ? &bytes : nullptr)) return fail("hex data that is not hex bytes");
        if (!out) return true;
        *out = RegistryValue{};
        out->type = RegistryType::other;
        if (type == 4 && bytes.size() == 4) {
            out->type = RegistryType::dword;
            // Lowest byte first: 01,02,00,00 gives 0x0201, which is 513.
            out->number = static_cast<std::uint8_t>(bytes[0]) | static_cast<std::uint8_t>(bytes[1]) << 8 |
                          static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[2])) << 16 |
                          static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[3])) << 24;
        } else if (type == 1 || type == 2 || type == 7) {
            // The string types hold UTF-16 with the low byte first. Units are taken in pairs of
            // bytes, so an odd last byte is ignored.
            std::string text;
            Utf16Sink sink(&text);
            for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
                sink.unit(static_cast<std::uint8_t>(bytes[i]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8);
            sink.finish();
            if (type == 7) {
                out->type = RegistryType::multiSz;
                // Strings end at a NUL: "a", NUL, "b", NUL, NUL gives "a" and "b", and the second
                // NUL in a row stops the loop. A last string without its NUL is still kept.
                std::size_t start = 0;
                while (start < text.size()) {
                    std::size_t end = text.find('\0', start);
                    if (end == std::string::npos) end = text.size();
                    if (end == start) break;  // the empty string ends the list
                    out->texts.push_back(text.substr(start, end - start));
                    start = end + 1;
                }
            } else {
                out->type = type == 1 ? RegistryType::sz : RegistryType::expandSz;
                // String data in hex usually carries its terminating NUL, so the text is cut at
                // the first one.
                const std::size_t end = text.find('\0');
                out->text = end == std::string::npos ? text : text.substr(0, end);
            }
        } else {
            // Other types keep their raw bytes in text, as does a type 4 value that is not four
            // bytes long.
            out->text = bytes;
        }
        return true;
    } else {
        return fail("a value of unknown form");
    }
    // Skips the opening quote, which every branch that gets this far has already tested for.
    std::size_t pos = 1;
    std::string text;
    if (!unescapeUntil(rest, pos, '"', out ? &text : nullptr)) return fail("a string without its closing quote");
    // Only blanks may follow the closing quote; anything else makes the line invalid.
    if (!trimRight(rest.substr(pos)).empty()) return fail("text after a string's closing quote");
    if (!out) return true;
    *out = RegistryValue{};
    if (type == 7) {
        // The list is split at NULs as in the hex form, but the text is already UTF-8, its escapes
        // decoded by unescapeUntil.
        out->type = RegistryType::multiSz;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\0', start);
            if (end == std::string::npos) end = text.size();
            if (end == start) break;
            out->texts.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    } else if (type == 1 || type == 2) {
        out->type = type == 1 ? RegistryType::sz : RegistryType::expandSz;
        out->text = std::move(text);
    } else {
        out->type = RegistryType::other;
        out->text = std::move(text);
    }
    return true;
}

// Walks the lines of `text` from `begin` to `end`: each call gives one logical
// value line (hex continuations joined into `joined` when there are any).
class LineReader {
public:
    // Positions count from the start of the whole text even when only one key's body is read, so
    // position() can be stored as an offset.
    LineReader(std::string_view text, std::size_t begin, std::size_t end) : text_(text), pos_(begin), end_(end) {}
    bool next(std::string_view& line, std::size_t& number) {
        if (pos_ >= end_) return false;
        const std::size_t stop = lineEnd(pos_);
        line = trimRight(text_.substr(pos_, stop - pos_));
        number = ++lineNumber_;
        pos_ = stop + 1;
        return true;
    }
    // The next raw line for a continuation; false at the end.
    bool continuation(std::string_view& line) {
        if (pos_ >= end_) return false;
        const std::size_t stop = lineEnd(pos_);
        // Continuation lines are indented, so the front is trimmed as well and the bytes join
        // without a gap.
        line = trimLeft(trimRight(text_.substr(pos_, stop - pos_)));
        // Counted here too, so that a later error still names the true line of the file.
        ++lineNumber_;
        pos_ = stop + 1;
        return true;
    }
    std::size_t position() const { return pos_; }
    void setLineNumber(std::size_t n) { lineNumber_ = n; }

private:
    std::size_t lineEnd(std::size_t from) const {
        const void* hit = std::memchr(text_.data() + from, '\n', end_ - from);
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data()) : end_;
    }
    std::string_view text_;
    std::size_t pos_;
    std::size_t end_;
    std::size_t lineNumber_ = 0;
};

// A value's data joined over its continuation lines; false when the file ends
// inside one.
bool joinContinuations(LineReader& reader, std::string_view first, std::string& joined, std::string_view& data) {
    // Only hex data runs on over several lines; other data is one line even if it ends with a
    // backslash.
    if (first.empty() || first.back() != '\\' || !startsWith(trimLeft(first), "hex")) {
        // The common case hands back the view as it is and copies nothing.
        data = first;
        return true;
    }
    // The caller's buffer is reused for each value, so data is valid only until the next joined
    // value. "hex:01,\" followed by "  02" becomes "hex:01,02".
    joined.assign(first.substr(0, first.size() - 1));
    for (;;) {
        std::string_view more;
        if (!reader.continuation(more)) return false;
        if (!more.empty() && more.back() == '\\') {
            joined.append(more.substr(0, more.size() - 1));
            continue;
        }
        joined.append(more);
        break;
    }
    data = joined;
    return true;
}

// Needs both a system.reg file and a drive_c folder, links followed; user.reg is not asked for.
bool isPrefixFolder(const std::filesystem::path& folder) {
    struct stat st {};
    return ::stat((folder / "system.reg").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::stat((folder / "drive_c").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::error_code WineRegistryFile::load(const std::filesystem::path& file) {
    // Everything from an earlier load goes first, so a failed load leaves no keys that point into
    // text already released.
    text_.clear();
    mapping_.reset();
    view_ = {};
    keys_.clear();
    problem_.clear();
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return lastError();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return lastError();
    // A folder can be opened for reading too, so the type must be tested here.
    if (!S_ISREG(st.st_mode)) {
        // The problem text goes with kErrInvalidData; PrefixRegistry::read asks for it on that
        // error alone.
        problem_ = "it is not a file";
        return winError(kErrInvalidData);
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxRegistryFile) {
        problem_ = "it is too large to be a registry file";
        return winError(kErrInvalidData);
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero. index() handles the empty text and reports that the header is
    // missing.
    if (size == 0) return index();
    // Mapped rather than copied: a large prefix's registry is read in one pass.
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (at == MAP_FAILED) return lastError();
    // munmap needs the length, so the deleter carries it. The mapping outlives the descriptor,
    // which closes when this method returns.
    mapping_ = std::shared_ptr<const void>(at, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
    view_ = std::string_view(static_cast<const char*>(at), size);
    return index();
}

std::error_code WineRegistryFile::parse(std::string text) {
    mapping_.reset();
    text_ = std::move(text);
    // Set after the move, because the view must point into the text this object now owns.
    view_ = text_;
    return index();
}

std::error_code WineRegistryFile::index() {
    keys_.clear();
    problem_.clear();
    const std::string_view all = view_;
    // Reports the line and drops all that was indexed, so a damaged file is never half usable. The
    // reasons are string literals and stay valid when the text goes.
    auto damaged = [&](std::size_t line, const char* why) {
        problem_ = "line " + std::to_string(line) + ": " + why;
        text_.clear();
        mapping_.reset();
        view_ = {};
        keys_.clear();
        return winError(kErrInvalidData);
    };
    keys_.reserve(all.size() / 256);  // about the size of a key with its values
    LineReader reader(all, 0, all.size());
    std::string_view line;
    std::size_t number = 0;
    // An empty text has no first line and fails here as well.
    if (!reader.next(line, number) || !startsWith(line, kHeader)) return damaged(1, "not a Wine registry file");
    bool inKey = false;
    std::string joined;
    for (;;) {
        if (!reader.next(line, number)) break;
        // Wine writes a key's time and class on lines that start with "#"; they are skipped and do
        // not end the key.
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            std::size_t pos = 1;
            // The name is only checked here; read() decodes it when it compares keys. Text after
            // the bracket is ignored.
            if (!unescapeUntil(line, pos, ']', nullptr)) return damaged(number, "a key without its closing \"]\"");
            // The line is a view into the whole text, so the pointer difference is its offset.
            const std::size_t at = static_cast<std::size_t>(line.data() - all.data());
            // For "[ab]" at offset 100 pos ends at 4, so the name spans 101 up to 103, where the
            // bracket stands. The body starts out empty and grows with each value.
            keys_.push_back(Key{at + 1, at + pos - 1, reader.position(), reader.position()});
            inKey = true;
            continue;
        }
        if (!inKey) return damaged(number, "a value before the first key");
        ValueLine value;
        const char* why = nullptr;
        // Asks for no name, so the line is only checked and nothing is decoded or copied.
        if (!splitValueLine(trimLeft(line), value, why, false)) return damaged(number, why);
        std::string_view data;
        // number still holds the value's first line, so an error in joined data names the line
        // where the value starts.
        if (!joinContinuations(reader, value.data, joined, data)) return damaged(number, "hex data cut off at the end");
        if (!decodeData(data, nullptr, why)) return damaged(number, why);
        keys_.back().bodyEnd = reader.position();
    }
    return {};
}

std::error_code WineRegistryFile::read(std::string_view subKey, std::string_view valueName, RegistryValue& out) const {
    out = RegistryValue{};
    const std::string wanted = foldedKey(subKey);
    const std::string_view all = view_;
    std::string name;
    std::string joined;
    // A later section of the same key wins, as it would when Wine loads the file.
    for (auto key = keys_.rbegin(); key != keys_.rend(); ++key) {
        // An escaped name is never shorter than the name.
        if (key->nameEnd - key->nameBegin < wanted.size()) continue;
        name.clear();
        std::size_t pos = 0;
        // One character more than the name, so that the closing bracket is there for unescapeUntil
        // to stop at.
        const std::string_view escaped = all.substr(key->nameBegin, key->nameEnd - key->nameBegin + 1);
        if (!unescapeUntil(escaped, pos, ']', &name)) continue;
        if (foldedKey(name) != wanted) continue;
        LineReader reader(all, key->bodyBegin, key->bodyEnd);
        std::string_view line;
        std::size_t number = 0;
        // If the value is not in this section, the search goes on with earlier sections of the
        // same key, so repeated sections act as one.
        while (reader.next(line, number)) {
            line = trimLeft(line);
            if (line.empty() || line[0] == ';' || line[0] == '#') continue;
            ValueLine value;
            const char* why = nullptr;
            if (!splitValueLine(line, value, why, true)) return winError(kErrInvalidData);
            std::string_view data;
            // Joined before the names are compared: the continuation lines of a value that is
            // passed over must be consumed, or they would be read as values.
            if (!joinContinuations(reader, value.data, joined, data)) return winError(kErrInvalidData);
            if (!equalsFolded(value.name, valueName)) continue;
            if (!decodeData(data, &out, why)) return winError(kErrInvalidData);
            return {};
        }
    }
    // A missing key and a missing value give the same error.
    return winError(kErrFileNotFound);
}

// Only keeps the folder; a registry file is opened by the first read that needs it.
PrefixRegistry::PrefixRegistry(std::filesystem::path prefix) : prefix_(std::move(prefix)) {}

std::error_code PrefixRegistry::read(RegistryRoot root, std::string_view subKey, std::string_view valueName,
                                     RegistryValue& out, std::string* problem) const {
    out = RegistryValue{};
    // Any root other than localMachine is looked up in user.reg.
    Loaded& loaded = root == RegistryRoot::localMachine ? *machine_ : *user_;
    const char* name = root == RegistryRoot::localMachine ? "system.reg" : "user.reg";
    if (!loaded.tried) {
        // Set before the load, so a failure is kept as well: a file that was missing at first is
        // not tried again by this object.
        loaded.tried = true;
        loaded.error = loaded.file.load(prefix_ / name);
    }
    if (loaded.error) {
        // Only damaged content has a text to pass on; for other load errors *problem is left as it
        // was.
        if (problem && toWinError(loaded.error) == kErrInvalidData)
            *problem = (prefix_ / name).string() + ": " + loaded.file.problem();
        return loaded.error;
    }
    return loaded.file.read(subKey, valueName, out);
}

std::string PrefixRegistry::readString(RegistryRoot root, std::string_view subKey, std::string_view valueName) const {
    RegistryValue value;
    // An error code that is set means failure. The empty result therefore covers a missing value,
    // an unreadable file and a value that is no string.
    if (read(root, subKey, valueName, value)) return "";
    if (value.type != RegistryType::sz && value.type != RegistryType::expandSz) return "";
    return value.text;
}

// An empty folder is refused first, since joined with "system.reg" it would test the current
// folder.
bool isWinePrefix(const std::filesystem::path& folder) { return !folder.empty() && isPrefixFolder(folder); }

std::filesystem::path prefixHolding(const std::filesystem::path& path) {
    std::filesystem::path at = path.lexically_normal();
    while (!at.empty() && !at.has_filename()) at = at.parent_path();
    // Goes from the deepest folder upwards, so the nearest prefix wins: /h/p/drive_c/Games/a.exe
    // gives /h/p. A path that is the drive_c folder itself counts too.
    for (std::filesystem::path up = at; !up.empty(); up = up.parent_path()) {
        const std::filesystem::path parent = up.parent_path();
        if (equalsFolded(up.filename().string(), "drive_c") && isPrefixFolder(parent)) return parent;
        // The root is its own parent, so without this the walk would not end there.
        if (parent == up) break;
    }
    return {};
}

std::filesystem::path hostPathInPrefix(const std::filesystem::path& prefix, std::string_view windowsPath) {
    std::string_view text = windowsPath;
    for (std::string_view lead : {"\\\\?\\", "\\??\\", "//?/"})
        if (startsWith(text, lead)) text.remove_prefix(lead.size());
    // Only paths with a drive letter can be mapped; network and relative paths give an empty
    // result.
    if (text.size() < 2 || text[1] != ':') return {};
    const char letter = static_cast<char>(asciiLower(text.substr(0, 1))[0]);
    if (letter < 'a' || letter > 'z') return {};
    // Wine keeps each drive as a link in dosdevices, such as "c:", and canonical() follows it to
    // the host folder.
    std::filesystem::path drive = prefix / "dosdevices" / (std::string(1, letter) + ":");
    std::error_code ec;
    std::filesystem::path root = std::filesystem::canonical(drive, ec);
    if (ec || !std::filesystem::is_directory(root, ec)) {
        // Only C: has a fixed place to fall back on when its link is missing or broken; any other
        // letter gives an empty path.
        if (letter != 'c') return {};
        root = prefix / "drive_c";
        if (!std::filesystem::is_directory(root, ec)) return {};
    }
    std::string rest;
    // Starts after the letter and colon: "C:\Games\a.exe" leaves "Games/a.exe" once the leading
    // slashes are gone.
    for (char c : text.substr(2)) rest += c == '\\' ? '/' : c;
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    // A bare "C:" or "C:\" is the drive's own folder.
    if (rest.empty()) return root;
    ResolveOptions options;
    options.refuseLinks = false;
    options.allowNew = true;
    options.pathRules.windowsNameRules = false;
    const Resolution r = resolvePath(root, rest, options);
    // If the path cannot be resolved, the names are joined as the caller spelled them, so a result
    // that is not empty does not prove that the file exists.
    if (!r.ok()) return root / rest;
    return r.path;
}

}  // namespace platform
