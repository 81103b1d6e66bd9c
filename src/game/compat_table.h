#pragma once
// The version table "compat.json" beside the executable: the lowest versions of
// ScriptHookV, RAGE Plugin Hook and Corvane that work with each game build,
// and the helpers that compare version texts.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The table's row for one build.
struct CompatTable {
    std::string scripthookvMin;
    std::string rphMin;
    std::string corvaneMin;
    bool corvaneDocumented = false;
    bool scriptHookVDocumented = false;
    bool found = false;  // the file was read and holds a row for the build
};

// "compat.json" in the data files folder of the running program
// (programDataFilesFolder: data/ of PREFIX/share/vintrel when installed, of
// the build folder's bin/ otherwise).
std::filesystem::path compatJsonPath();

// The row for `build` (0: not found, the file is not read). Any fault of the
// file gives `found` false.
CompatTable loadCompatTable(const std::filesystem::path& path, std::int32_t build);

// The numbers of a version text, each read as strtol reads it (0 when a piece
// holds no number or one outside 32 bits).
std::vector<std::int32_t> splitVersionNumbers(const std::string& text);

// -1, 0 or 1; the shorter list is padded with zeros.
int compareVersions(const std::string& first, const std::string& second);

// True when both are given, the version's third number is a build count (at
// least 1000) and it is lower than the minimum.
bool isOlderThan(const std::string& version, const std::string& minimum);
