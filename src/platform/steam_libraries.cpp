// The library folders of a Steam client, read from its libraryfolders.vdf:
// the same file on every system (Steam for Windows and the Linux clients).
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/wine_prefixes.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxLibraryFile = 16 * 1024 * 1024;

// The quoted strings of a VDF line, in order (a quote inside is not looked at).
std::vector<std::string> quotedStrings(std::string_view line) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = line.find('"', pos);
        if (open == std::string_view::npos) break;
        const std::size_t close = line.find('"', open + 1);
        if (close == std::string_view::npos) break;
        out.emplace_back(line.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
    return out;
}

// A pair of backslashes in a VDF value stands for one separator.
std::string vdfPath(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') {
            out += '/';
            ++i;
        } else {
            out += value[i];
        }
    }
    return out;
}

}  // namespace

std::vector<fs::path> steamLibraries(const fs::path& steamRoot) {
    std::vector<fs::path> libraries{steamRoot};
    std::string text;
    int err = 0;
    if (steamRoot.empty() ||
        !readWholeRegularFile(steamRoot / "steamapps" / "libraryfolders.vdf", text, kMaxLibraryFile, err))
        return libraries;
    for (const std::string& line : splitTextLines(text)) {
        const auto strings = quotedStrings(line);
        if (strings.size() != 2 || strings[1].empty()) continue;
        const std::string& key = strings[0];
        const bool numbered = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (key == "path" || (numbered && (strings[1][0] == '/' || strings[1].find(':') == 1)))
            libraries.emplace_back(vdfPath(strings[1]));
    }
    return libraries;
}

}  // namespace platform
