/*
 * Reads, writes and searches files for the tests, using error codes rather than exceptions for
 * most file system queries. Failure comes back as an empty value or false, so a caller cannot tell
 * an unreadable file from an empty one. The plan writer builds on the time formatter and the text
 * writer, and the content search on the whole-file reader.
 */
#include "selftest/test_files.h"

#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include "install/dlclist.h"
#include "install/vehicle_manager.h"
#include "platform/clock.h"

namespace selftest {

bool fileExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

std::string readWholeFile(const std::filesystem::path& path) {
    // Binary mode keeps line endings as they are on disk, which the exact comparison in
    // hasFileWithContents depends on.
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeTextFile(const std::filesystem::path& path, const std::string& bytes) {
    std::error_code ec;
    // A bare file name has no parent path, so there is no folder to create. An error here is not
    // acted on: opening the stream then fails and the write does nothing.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string utcNowIso(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (!platform::utcCalendarTime(t, parts)) return {};
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, n);
}

void writeSyntheticAiPlan(const std::filesystem::path& path, const std::string& planId, const std::string& target,
                          const std::string& cause, std::int64_t ageSeconds, std::int64_t validSeconds,
                          const std::string& extra) {
    // The clock is read once so that both times count from the same instant: an age of 60 and a
    // validity of 3600 lie exactly 3660 seconds apart. A negative validity gives a plan that has
    // already expired.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::string text = "{\"schemaVersion\":1,\"planId\":\"" + planId +
                       "\",\"analysisId\":\"0b1e7a52-6c1d-4f00-8d77-2a9e3c1b4f10\",\"createdAt\":\"" +
                       utcNowIso(now - ageSeconds) + "\",\"expiresAt\":\"" + utcNowIso(now + validSeconds) +
                       "\",\"actions\":[{\"type\":\"plugin.disable\",\"target\":\"" + target + "\"}],\"cause\":\"" +
                       cause + "\",\"risk\":\"low\",\"explanation\":\"A synthetic plan for the test.\"" + extra + "}";
    writeTextFile(path, text);
}

bool hasFileWithContents(const std::filesystem::path& folder, const std::string& namePart,
                         const std::string& contents) {
    std::error_code ec;
    // An error in opening the folder or in moving on ends the search with false; an unreadable
    // subfolder is not skipped.
    std::filesystem::recursive_directory_iterator it(folder, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        std::error_code typeError;
        // is_regular_file follows links, so a link to a file passes it and needs the second test
        // to be left out.
        if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
        if (it->path().filename().string().find(namePart) == std::string::npos) continue;
        if (readWholeFile(it->path()) == contents) return true;
    }
    return false;
}

// Neither path has to exist in full, since weak canonicalising resolves the part that does. A path
// outside base gives a result with "..": "/h" against "/g" gives "../h", so a non-empty result
// does not prove that path lies below base.
std::filesystem::path relativePathUnder(const std::filesystem::path& path, const std::filesystem::path& base) {
    std::error_code ec;
    const std::filesystem::path a = std::filesystem::weakly_canonical(path, ec);
    if (ec) return {};
    const std::filesystem::path b = std::filesystem::weakly_canonical(base, ec);
    if (ec) return {};
    return a.lexically_relative(b);
}

bool dlclistHasPack(const std::filesystem::path& gameFolder, const std::string& packName) {
    DlcList list;
    if (!VehicleManager::readDlcList(gameFolder, list)) return false;
    return list.contains(dlcPackLine(packName));
}

}  // namespace selftest
