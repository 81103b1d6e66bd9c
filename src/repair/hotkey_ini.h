#pragma once
// Reading the mods' key-settings files: whole, as exact bytes, cut into lines
// by our own rules, so that a change can replace the bytes of exactly one
// value and leave every other byte as it was.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hotkeys {

// The largest settings file that is read.
constexpr std::size_t kMaxSettingsFileBytes = 4194304;

// One line as (start, end) byte offsets into the text, the line end excluded.
using LineRange = std::pair<std::size_t, std::size_t>;

struct IniLine {
    bool ok = false;              // a setting with a non-empty value
    std::string key;              // as written
    std::string value;            // as written
    std::size_t valueStart = 0;   // offsets within the line
    std::size_t valueEnd = 0;
};

// Reads a regular file whole, without following a link at its end. A FIFO, a
// device or a file over 4 MiB is refused without reading more than one byte
// past the limit.
bool readFile(const std::filesystem::path& path, std::string& text);

// No UTF-16 byte-order mark and no byte 00.
bool looksLikeText(std::string_view text);

// Lines split at LF, a CR right before the LF dropped; a text ending in LF
// yields a last empty line.
std::vector<LineRange> splitLines(std::string_view text);

// "[name]" after optional blanks (and a UTF-8 byte-order mark); the name as written.
bool parseSectionHeader(std::string_view line, std::string& section);

// "key = value" with an optional trailing ";" or "//" comment.
IniLine parseIniLine(std::string_view line);

// The path exists and is a symbolic link (the reparse point of this system).
bool isLink(const std::filesystem::path& path);

}  // namespace hotkeys
