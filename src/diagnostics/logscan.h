#pragma once
// The logs the mod tools write into the game folder, as read for a diagnosis:
// each split into lines, and the RAGE Plugin Hook log taken apart (versions,
// loaded plugins, exceptions with the plugin to blame).
//
// A log keeps its text in one buffer and its lines as offsets into it, so five
// logs of 4 MiB of empty lines stay small; a line is handed out as views into
// that buffer (valid while the record lives and is not changed). Nothing here
// writes anything or masks anything; texts are the bytes as read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logscan {

// Bytes read at most from the end of each log.
inline constexpr std::uint64_t kMaxLogBytes = 4194304;
inline constexpr std::size_t kMaxExceptions = 200;
inline constexpr std::size_t kMaxFrames = 40;

// One line: time stamp, the plugin or component that wrote it, the rest.
struct LogLine {
    std::string_view stamp;
    std::string_view source;
    std::string_view text;
};

struct LogException {
    std::string header;  // trimmed "UNHANDLED EXCEPTION" line; empty for a logged one
    std::string source;
    std::string origin;
    std::string type;
    std::string message;
    std::vector<std::string> frames;
    std::string culprit;
    std::string stamp;
    std::uint64_t line = 0;  // 1-based
};

class LogFile {
public:
    int kind = 0;
    std::filesystem::path path;
    bool present = false;
    bool truncated = false;
    std::string modified;  // local "%Y-%m-%d %H:%M"
    std::string rphVersion, gameVersion, corvaneVersion;
    std::vector<std::string> plugins;
    std::vector<std::string> corvanePlugins;
    std::vector<LogException> exceptions;
    // Lines of the file before the first line held: a log longer than
    // kMaxLogBytes is held from a line inside its end, and line numbers
    // (findings, exceptions, excerpts) count from the file's first line.
    std::uint64_t linesBefore = 0;

    std::size_t lineCount() const { return starts_.empty() ? 0 : starts_.size() - 1; }
    // Line `index` (0-based); index < lineCount().
    LogLine line(std::size_t index) const;
    // The 1-based line number in the file of line `index`.
    std::uint64_t lineNumber(std::size_t index) const { return linesBefore + index + 1; }

    // Replaces the text and splits it into lines (no parsing of sources).
    void setText(std::string text);
    // Marks line `index` as written by a source: the first `length` bytes of
    // its text, followed by ": ". Lines must be marked in ascending order.
    void setSource(std::size_t index, std::size_t length);

private:
    std::string_view rawLine(std::size_t index) const;
    std::string text_;
    // Offsets of line starts, and one past the end of the last line's line feed.
    std::vector<std::uint32_t> starts_;
    // (line index, source length), ascending by line.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sources_;
};

const char* logFileName(int kind);
const char* logShortName(int kind);

// The five logs of a game folder, kinds 0 to 4, present or not.
std::vector<LogFile> collect(const std::filesystem::path& gameFolder);
// One log file: opened once without following a link, judged by its own type.
LogFile readLog(const std::filesystem::path& path, int kind);
// A log made from its text; bytes that are not UTF-8 become U+FFFD here, so
// every line, finding and excerpt taken from it is valid UTF-8.
// `linesBefore`: the lines of the file before the text.
LogFile parseLogText(std::string text, int kind, std::uint64_t linesBefore = 0);
LogLine parseLine(std::string_view line);
void parseRphLog(LogFile& log);
bool parseException(std::string_view text, std::string& type, std::string& message);
std::string frameOwner(std::string_view frame);
bool isFrameworkName(std::string_view name);
std::string findCulprit(const LogException& exception);
// The lines around line `lineNumber` of the file (1-based), as far as the
// log holds them.
std::vector<std::string> excerpt(const LogFile& log, std::uint64_t lineNumber, std::uint64_t before,
                                 std::uint64_t after);
// The line feeds in the bytes [from, to) of a file (UTF-16LE: the line-feed
// units at even offsets from `from`); nullopt when the file cannot be read.
std::optional<std::uint64_t> countLineFeeds(int fd, std::uint64_t from, std::uint64_t to, bool utf16);
bool isSeparatorLine(std::string_view text, char character);
bool startsWith(std::string_view text, std::string_view prefix);

}  // namespace logscan
