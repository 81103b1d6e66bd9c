/*
 * Reads the logs of the mod tools and extracts versions, plugins and exceptions from the first
 * kind. collect() passes each log it can resolve to readLog(), which loads the text and gives it
 * to parseLogText(), and that runs parseRphLog() for kind 0. LogFile owns the text and an index of
 * line starts; lines are cut from it on demand as views, so they are valid only while that text
 * stays in place. When just the end of a large file is held, linesBefore ties the held lines to
 * the file's line numbers, and excerpt() uses it to find them again.
 */
#include "diagnostics/logscan.h"


#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>

#include "foundation/helpers.h"
#include "platform/fs.h"
#include "platform/fd.h"
#include "platform/pathrules.h"

namespace logscan {

namespace {

// The position in this array is the log's `kind`, shared with kShortNames, so both must keep the
// same order. Position 0 is the log that parseLogText analyses. The number 5 in the lookups and in
// collect() has to follow the length.
constexpr const char* kFileNames[] = {"RagePluginHook.log", "ScriptHookV.log", "ScriptHookVDotNet.log",
                                      "asiloader.log", "ELS.log"};
constexpr const char* kShortNames[] = {"rph", "shv", "shvdn", "asiloader", "els"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Characters that may form a dotted type name; parseException walks backwards over them to find
// where the name starts.
bool isTypeChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}

// A linear search instead of a set keeps the names in the order of their first appearance.
void addOnce(std::vector<std::string>& list, std::string_view name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

}  // namespace

const char* logFileName(int kind) { return kind >= 0 && kind < 5 ? kFileNames[kind] : ""; }
const char* logShortName(int kind) { return kind >= 0 && kind < 5 ? kShortNames[kind] : ""; }

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// At least ten characters are required after trimming, so "==========" is a separator and "====="
// is not.
bool isSeparatorLine(std::string_view text, char character) {
    const std::string_view t = trimSpaceView(text);
    return t.size() >= 10 && t.find_first_not_of(character) == std::string_view::npos;
}

// ---- LogFile ---------------------------------------------------------------

void LogFile::setText(std::string text) {
    // Line starts are stored in 32 bits and the largest value stored is the size plus 1. The
    // longest accepted text has 4294967294 bytes, for which that value still fits.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("log text too long");
    text_ = std::move(text);
    // Starts and sources refer to positions in the previous text and have to go with it.
    starts_.clear();
    sources_.clear();
    std::size_t count = static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n'));
    const bool finalBreak = !text_.empty() && text_.back() == '\n';
    starts_.reserve(count + (finalBreak ? 1 : 2));
    if (text_.empty()) return;
    // The index holds one entry more than there are lines, because rawLine reads the start of the
    // following line to find the end. "a\nb" gives 0, 2 and 4, two lines; "a\nb\n" gives the same
    // three values.
    starts_.push_back(0);
    for (std::size_t p = text_.find('\n'); p != std::string::npos; p = text_.find('\n', p + 1))
        starts_.push_back(static_cast<std::uint32_t>(p + 1));
    // Without a final line break the last line ends at the text's end, as if
    // a line feed followed.
    if (!finalBreak) starts_.push_back(static_cast<std::uint32_t>(text_.size() + 1));
}

// Entries must be added in ascending line order, at most one per line, because line() searches
// them by bisection. The length is that of the source name without the ": " behind it.
void LogFile::setSource(std::size_t index, std::size_t length) {
    sources_.emplace_back(static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(length));
}

// There is no range check: `index` must be below the number of lines.
std::string_view LogFile::rawLine(std::size_t index) const {
    const std::size_t begin = starts_[index];
    std::size_t end = starts_[index + 1] - 1;
    // The comparison with `begin` matters for an empty line, where the character before the end
    // belongs to the line above or does not exist.
    if (end > begin && text_[end - 1] == '\r') --end;
    return std::string_view(text_).substr(begin, end - begin);
}

// The line is parsed anew on each call, so the result changes once setSource has been called for
// it: the source then moves out of the text into its own field.
LogLine LogFile::line(std::size_t index) const {
    LogLine line = parseLine(rawLine(index));
    if (!sources_.empty()) {
        // The search key has length 0, which sorts before or equal to any entry of the same line,
        // so lower_bound lands on that line's entry if it has one.
        const auto it = std::lower_bound(sources_.begin(), sources_.end(),
                                         std::make_pair(static_cast<std::uint32_t>(index), std::uint32_t{0}));
        if (it != sources_.end() && it->first == index) {
            // The source must be taken before the text is shortened. For "Corvane: Started" the
            // length is 7, so the source is "Corvane" and the text continues at 9 with "Started".
            line.source = line.text.substr(0, it->second);
            line.text = line.text.substr(it->second + 2);
        }
    }
    return line;
}

// ---- reading ---------------------------------------------------------------

std::vector<LogFile> collect(const std::filesystem::path& gameFolder) {
    // Each pass of the loop adds exactly one entry, so the position in the result equals the kind
    // even for logs that could not be read.
    std::vector<LogFile> logs;
    logs.reserve(5);
    for (int kind = 0; kind < 5; ++kind) {
        platform::ResolveOptions options;
        options.refuseLinks = true;
        options.allowNew = false;
        const platform::Resolution res =
            gameFolder.empty() ? platform::Resolution{} : platform::resolvePath(gameFolder, logFileName(kind), options);
        // With no game folder or a refused path the entry carries its kind but no path; a log that
        // is merely missing gets its expected path below.
        if (gameFolder.empty() || res.refusal != platform::PathRefusal::none) {
            LogFile log;
            log.kind = kind;
            logs.push_back(std::move(log));
            continue;
        }
        // A missing, ambiguous or linked name is read from its plain path,
        // where opening without following links refuses what is not a file.
        const std::filesystem::path path = res.ok() ? res.path : gameFolder / logFileName(kind);
        if (res.ok() || res.link) {
            logs.push_back(readLog(path, kind));
        } else {
            LogFile log;
            log.kind = kind;
            log.path = path;
            logs.push_back(std::move(log));
        }
    }
    return logs;
}

// The file is opened once, and the type check, the reading and the counting all use that
// descriptor, so they concern the same file even if the name is replaced meanwhile. Each early
// return hands back an entry with kind and path but without the `present` mark that parseLogText
// sets.
LogFile readLog(const std::filesystem::path& path, int kind) {
    LogFile log;
    log.kind = kind;
    log.path = path;
    using platform::Open;
    int err = 0;
    // Opening a named pipe for reading would otherwise wait for a writer. The type is checked
    // after opening, so the open itself must not block or take over a terminal.
    platform::UniqueFd fd =
        platform::openPath(path, Open::read | Open::noTerminal | Open::nonBlocking | Open::noFollow, err);
    if (!fd) return log;
    platform::FileStatus st;
    if (platform::statFd(fd.get(), st) != 0 || !st.isFile()) return log;
    std::string text;
    bool truncated = false;
    if (!readTextFd(fd.get(), kMaxLogBytes, text, &truncated)) return log;
    // The text is the end of the file from a line start: the lines before it
    // are counted so that line numbers are those of the file.
    std::uint64_t linesBefore = 0;
    if (truncated) {
        const auto size = st.size;
        unsigned char mark[2] = {};
        // The bytes FF FE at the start of the file mark little-endian UTF-16. They are read from
        // offset 0 because the text held is just the file's end.
        const bool utf16 = platform::preadFull(fd.get(), mark, 2, 0) == 2 && mark[0] == 0xFF && mark[1] == 0xFE;
        std::optional<std::uint64_t> feeds;
        if (!utf16 && text.size() <= size) {
            // With a file of 1000 bytes and 400 held, the line feeds in bytes 0 to 599 are
            // counted. The size test above keeps the subtraction from wrapping around.
            feeds = countLineFeeds(fd.get(), 0, size - text.size(), false);
        } else if (utf16) {
            // The converted text has no byte-for-byte place in the file: all
            // its line feeds less those of the text held.
            const auto held = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
            // Counting starts behind the two-byte mark. If the file has 500 line feeds and the
            // held text 120, there are 380 lines before it.
            feeds = countLineFeeds(fd.get(), 2, size, true);
            // Fewer feeds in the file than in the text would wrap around when subtracted; the
            // count is then dropped and linesBefore stays 0.
            if (feeds && *feeds >= held) *feeds -= held;
            else feeds.reset();
        }
        if (feeds) linesBefore = *feeds;
    }
    // This replaces the whole object, so path, truncation and time have to be set afterwards.
    log = parseLogText(std::move(text), kind, linesBefore);
    log.path = path;
    log.truncated = truncated;
    std::int64_t mtime = st.modifiedNs / 1000000000;
    // Division rounds towards zero, which is up for times before 1970: -1.5 seconds gives -1 with
    // a negative remainder and is corrected to -2.
    if (st.modifiedNs % 1000000000 < 0) --mtime;  // whole seconds, rounded down
    log.modified = localMinuteText(mtime);
    return log;
}

// Counts line feeds in the bytes from `from` up to but not including `to`. A read error or a file
// that ends early gives no value rather than a partial count.
std::optional<std::uint64_t> countLineFeeds(int fd, std::uint64_t from, std::uint64_t to, bool utf16) {
    constexpr std::size_t kChunk = 1 << 18;  // even, so a UTF-16 unit never spans two reads
    std::vector<char> buffer(kChunk);
    std::uint64_t feeds = 0;
    for (std::uint64_t offset = from; offset < to;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to - offset));
        int error = 0;
        const std::size_t got = platform::preadFull(fd, buffer.data(), want, offset, &error);
        if (error != 0 || got != want) return std::nullopt;
        const char* p = buffer.data();
        const char* const end = p + got;
        while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
            const auto at = static_cast<std::size_t>(p - buffer.data());
            // In UTF-16 a line feed is the byte 0A at an even place followed by 00. The character
            // U+010A is stored as 0A 01 and must not count. Places are taken within the buffer, so
            // `from` has to be even for them to agree with the file.
            if (!utf16 || ((at & 1) == 0 && at + 1 < got && buffer[at + 1] == '\0')) ++feeds;
            ++p;
        }
        offset += got;
    }
    return feeds;
}

LogFile parseLogText(std::string text, int kind, std::uint64_t linesBefore) {
    LogFile log;
    log.kind = kind;
    log.present = true;
    log.linesBefore = linesBefore;
    // The conversion can change the length, so it has to come before setText, which records byte
    // positions.
    if (!platform::isValidUtf8(text)) text = platform::toDisplayUtf8(text);
    log.setText(std::move(text));
    if (kind == 0) parseRphLog(log);
    return log;
}

LogLine parseLine(std::string_view line) {
    LogLine out;
    if (!line.empty() && line[0] == '[') {
        const std::size_t close = line.find(']');
        // A bracket counts as a time stamp if it closes within the first 40 characters and holds a
        // colon and a digit. "[12:30:05] Loaded" gives the stamp "12:30:05" and the text "Loaded",
        // while "[INFO] Loaded" stays text as a whole.
        if (close != std::string_view::npos && close < 40) {
            const std::string_view inner = line.substr(1, close - 1);
            const bool digit = std::any_of(inner.begin(), inner.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!inner.empty() && contains(inner, ":") && digit) {
                out.stamp = inner;
                std::string_view rest = line.substr(close + 1);
                // One space at most is removed, so further indentation of the message is kept.
                if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
                out.text = rest;
                return out;
            }
        }
    }
    out.text = line;
    return out;
}

// ---- the RAGE Plugin Hook log -----------------------------------------------

void parseRphLog(LogFile& log) {
    // The first pass records the sources and the second reads them back through line(), so the
    // order of the passes matters. The set of known sources grows as load messages appear; a
    // plugin's name in front of a message is not recognised before its own load line.
    std::set<std::string, std::less<>> known{"Corvane"};
    const std::size_t count = log.lineCount();
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view text = log.line(i).text;
        // 1. A loaded plugin.
        if (text.size() > 18 && startsWith(text, "Plugin \"")) {
            // The name starts at 8, behind the opening quote, so a position above 8 means it is
            // not empty. For a plugin called "Foo" the closing quote is at 11 and three characters
            // are taken.
            const std::size_t at = text.find("\" was loaded from \"");
            if (at != std::string_view::npos && at > 8) {
                const std::string_view name = text.substr(8, at - 8);
                known.emplace(name);
                addOnce(log.plugins, name);
            }
        }
        // 2. A known source in front of ": ".
        const std::size_t colon = text.find(": ");
        // Requiring a known name keeps ordinary messages with a colon, such as "Version: ...",
        // from losing their beginning.
        if (colon != std::string_view::npos && colon <= 80 && known.find(text.substr(0, colon)) != known.end()) {
            log.setSource(i, colon);
            // The tests below look at the start of the message, so the source is cut off here too.
            // setSource does not touch the log's text, which keeps this view valid.
            text = text.substr(colon + 2);
        }
        // 3.-6. Versions and created plugins.
        if (log.rphVersion.empty() && startsWith(text, "Version:")) {
            const std::size_t at = text.find("RAGE Plugin Hook v");
            if (at != std::string_view::npos) {
                const std::string_view rest = text.substr(at + 18);
                log.rphVersion = std::string(rest.substr(0, rest.find(' ')));
            }
        }
        if (log.gameVersion.empty() && startsWith(text, "Product version: "))
            log.gameVersion = std::string(trimSpaceView(text.substr(17)));
        if (log.corvaneVersion.empty()) {
            const std::size_t at = text.find("Running Corvane ");
            if (at != std::string_view::npos) log.corvaneVersion = std::string(trimSpaceView(text.substr(at + 16)));
        }
        const std::size_t created = text.find("Creating plugin: ");
        if (created != std::string_view::npos) {
            const std::string_view name = trimSpaceView(text.substr(created + 17));
            if (!name.empty()) addOnce(log.corvanePlugins, name);
        }
    }

    // Second pass: exceptions.
    std::size_t index = 0;
    // Each exception found moves `index` past the lines it used, so an exception type named inside
    // a block is not reported a second time.
    while (index < count && log.exceptions.size() < kMaxExceptions) {
        const LogLine line = log.line(index);
        if (line.text.size() > 18 && contains(line.text, "UNHANDLED EXCEPTION")) {
            LogException ex;
            ex.header = std::string(trimSpaceView(line.text));
            ex.source = std::string(line.source);
            ex.stamp = std::string(line.stamp);
            ex.line = log.lineNumber(index);
            bool stack = false;
            // Without an end mark the block takes the header and up to 119 further lines, and the
            // search resumes at the 120th line after the header or at the end of the log.
            std::size_t next = std::min(count, index + 120);
            for (std::size_t j = index + 1; j < count && j <= index + 119; ++j) {
                const std::string_view raw = log.line(j).text;
                const std::string_view t = trimSpaceView(raw);
                if (isSeparatorLine(t, '=')) {
                    // A line of equals signs ends the block once a type or a stack trace has been
                    // seen. Before that it belongs to the frame around the header and is passed
                    // over.
                    if (!ex.type.empty() || stack) {
                        next = j;
                        break;
                    }
                    continue;
                }
                if (t.empty() || isSeparatorLine(t, '-')) continue;
                if (startsWith(t, "Origin: ")) {
                    ex.origin = std::string(t.substr(8));
                } else if (startsWith(t, "Exception type: ")) {
                    // The first type and the first message are kept; later ones in the same block
                    // do not replace them.
                    if (ex.type.empty()) ex.type = std::string(t.substr(16));
                } else if (startsWith(t, "Exception message: ")) {
                    if (ex.message.empty()) ex.message = std::string(t.substr(19));
                } else if (startsWith(t, "Stack trace:")) {
                    stack = true;
                } else if (startsWith(t, "at ")) {
                    // Frames beyond the limit are dropped, but reading goes on so that the end of
                    // the block is still found.
                    if (ex.frames.size() < kMaxFrames) ex.frames.emplace_back(t);
                    stack = true;
                } else if (t.size() > 18 && contains(t, "UNHANDLED EXCEPTION")) {
                    // Another header ends this block, and `next` points at it so that it gets an
                    // entry of its own.
                    next = j;
                    break;
                }
            }
            // The culprit is derived from frames, origin and source, so it comes after the block
            // has been read.
            ex.culprit = findCulprit(ex);
            log.exceptions.push_back(std::move(ex));
            index = next;
            continue;
        }
        std::string type, message;
        // Outside such blocks a line naming an exception type starts an entry of its own. It takes
        // the stack frames directly below it, at most 59 lines, and the first line that is not a
        // frame ends it and is examined next.
        if (parseException(line.text, type, message)) {
            LogException ex;
            ex.source = std::string(line.source);
            ex.stamp = std::string(line.stamp);
            ex.type = std::move(type);
            ex.message = std::move(message);
            ex.line = log.lineNumber(index);
            std::size_t j = index + 1;
            for (; j < count && j <= index + 59; ++j) {
                const std::string_view t = trimSpaceView(log.line(j).text);
                if (t.size() <= 2 || !startsWith(t, "at ")) break;
                if (ex.frames.size() < kMaxFrames) ex.frames.emplace_back(t);
            }
            ex.culprit = findCulprit(ex);
            log.exceptions.push_back(std::move(ex));
            index = j;
            continue;
        }
        ++index;
    }
}

bool parseException(std::string_view text, std::string& type, std::string& message) {
    if (text.size() <= 10) return false;
    const std::size_t at = text.find("Exception: ");
    if (at == std::string_view::npos) return false;
    // In "Error: System.IO.IOException: disk full" the search finds "Exception: " at 19, and
    // walking back over type characters stops at 7 behind the space. The name is then the 21
    // characters of "System.IO.IOException" and the message is "disk full".
    std::size_t begin = at;
    while (begin > 0 && isTypeChar(text[begin - 1])) --begin;
    const std::string_view name = text.substr(begin, at + 9 - begin);
    // A name without a dot, such as a bare "Exception: ", is not taken as a type.
    if (!contains(name, ".")) return false;
    type = std::string(name);
    message = std::string(trimSpaceView(text.substr(at + 11)));
    return true;
}

// Guesses whose code a frame belongs to from the first part of its dotted name; an empty result
// means it cannot tell.
std::string frameOwner(std::string_view frame) {
    std::string_view rest = trimSpaceView(frame);
    if (startsWith(rest, "at ")) rest.remove_prefix(3);
    if (contains(rest, "\\Corvane\\")) return "Corvane";
    // Cutting at the parenthesis keeps dots in the argument types and in a source path from being
    // counted.
    rest = rest.substr(0, rest.find('('));
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    // With two dots or more the first part is the namespace: "at Foo.Bar.Run()" gives "Foo". With
    // one dot it is the type itself, as in "Entry.Run", and it is accepted if shorter than 16
    // characters.
    if (rest.find('.', dot + 1) != std::string_view::npos) return std::string(rest.substr(0, dot));
    return dot < 16 ? std::string(rest.substr(0, dot)) : std::string();
}

// The comparison is exact, including case. Owners in this set are passed over when looking for a
// culprit, as they appear in the traces of many plugins.
bool isFrameworkName(std::string_view name) {
    static const std::set<std::string, std::less<>> names{"Rage",     "System",     "Microsoft", "Corvane",
                                                          "RAGENativeUI", "mscorlib", "Newtonsoft"};
    return names.find(name) != names.end();
}

// Tries the frames from the top down, then the plugin named in the origin, then the source of the
// line. With "at Rage.Game.Tick()" above "at Foo.Bar.Run()" the first owner is a framework name,
// so the answer is "Foo".
std::string findCulprit(const LogException& exception) {
    for (const std::string& frame : exception.frames) {
        // This has to come before the framework test: frameOwner would also answer "Corvane" here,
        // but isFrameworkName would then discard it.
        if (contains(frame, "\\Corvane\\")) return "Corvane";
        std::string owner = frameOwner(frame);
        if (!owner.empty() && !isFrameworkName(owner)) return owner;
    }
    const std::string_view origin = exception.origin;
    if (origin.size() > 7) {
        const std::size_t at = origin.find("Plugin \"");
        if (at != std::string_view::npos) {
            const std::string_view rest = origin.substr(at + 8);
            const std::size_t close = rest.find('"');
            if (close != std::string_view::npos && close > 0) return std::string(rest.substr(0, close));
        }
    }
    // May be empty when the line had no recognised source.
    return exception.source;
}

// Returns the lines around a line given by its number in the file. The result is empty when that
// line lies before the part held or past its end.
std::vector<std::string> excerpt(const LogFile& log, std::uint64_t lineNumber, std::uint64_t before,
                                 std::uint64_t after) {
    std::vector<std::string> out;
    const std::uint64_t count = log.lineCount();
    // From here on `lineNumber` counts the lines held, from 1.
    if (lineNumber <= log.linesBefore) return out;
    lineNumber -= log.linesBefore;
    if (lineNumber > count) return out;
    // The values are unsigned, so the comparison keeps the subtraction from wrapping around near
    // the beginning.
    const std::uint64_t first = lineNumber > before ? lineNumber - before : 1;
    const std::uint64_t last = std::min(count, lineNumber + after);
    for (std::uint64_t n = first; n <= last; ++n) {
        const LogLine line = log.line(static_cast<std::size_t>(n - 1));
        std::string text;
        // The line is put together again from its parsed parts, so there is one space behind the
        // stamp even if the log had none, and the source gets back the ": " that line() removed.
        if (!line.stamp.empty()) {
            text += '[';
            text += line.stamp;
            text += "] ";
        }
        if (!line.source.empty()) {
            text += line.source;
            text += ": ";
        }
        text += line.text;
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace logscan
