#pragma once
// Small file helpers with which the tests prepare and inspect the synthetic
// game folder. They never throw and never report: an unreadable file reads as
// empty and a file that cannot be written simply does not appear, which the
// checks that follow then report.
#include <cstdint>
#include <filesystem>
#include <string>

namespace selftest {

std::string readWholeFile(const std::filesystem::path& path);
// Something (a file, a folder, a link) is at `path`; false when it cannot be told.
bool fileExists(const std::filesystem::path& path);
// Creates the parent folders, then writes the bytes (truncating).
void writeTextFile(const std::filesystem::path& path, const std::string& bytes);
// "%Y-%m-%dT%H:%M:%SZ" of a time in seconds since 1970.
std::string utcNowIso(std::int64_t seconds);
// A one-line repair plan of the AI repair plan format that disables the
// plugin target; the texts are inserted as they are (the callers pass plain
// texts); extra is inserted before the closing brace.
void writeSyntheticAiPlan(const std::filesystem::path& path, const std::string& planId, const std::string& target,
                          const std::string& cause, std::int64_t ageSeconds, std::int64_t validSeconds,
                          const std::string& extra);
// Some regular file below folder (links to folders not followed) whose name
// contains namePart and whose bytes equal contents exactly.
bool hasFileWithContents(const std::filesystem::path& folder, const std::string& namePart,
                         const std::string& contents);
// path relative to base, both made weakly canonical; empty without a common root.
std::filesystem::path relativePathUnder(const std::filesystem::path& path, const std::filesystem::path& base);
// The game folder's effective dlclist.xml holds "dlcpacks:/" + packName + "/".
bool dlclistHasPack(const std::filesystem::path& gameFolder, const std::string& packName);

}  // namespace selftest
