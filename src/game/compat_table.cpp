/*
 * Looks up one game build's row in a JSON table of minimum versions and compares dotted version
 * texts. The loader reads the file under a size limit, finds the row by the build number written
 * as decimal text, and takes the two "documented" flags from a separate "basis" object that
 * applies to all builds. The comparison helpers build on one splitter, and the check for an older
 * version adds a guard against texts without a build count.
 */
#include "game/compat_table.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "foundation/helpers.h"
#include "foundation/program_data.h"
#include "platform/jsontext.h"

namespace {

constexpr std::uint64_t kMaxTableSize = 16 * 1024 * 1024;

}  // namespace

std::filesystem::path compatJsonPath() {
    const std::filesystem::path data = programDataFilesFolder();
    return data.empty() ? std::filesystem::path() : data / "compat.json";
}

CompatTable loadCompatTable(const std::filesystem::path& path, std::int32_t build) {
    CompatTable table;
    if (build == 0) return table;
    std::string text;
    bool truncated = false;
    // A text cut off at the limit counts as a failed read, since part of a table could lack rows
    // or not parse.
    if (!readTextFile(path, kMaxTableSize, text, &truncated) || truncated) return table;
    nlohmann::json root;
    if (!platform::parseJsonLimited(text, root) || !root.is_object()) return table;
    const auto builds = root.find("builds");
    if (builds == root.end() || !builds->is_object()) return table;
    const auto row = builds->find(std::to_string(build));
    if (row == builds->end() || !row->is_object()) return table;
    // Values gather in a second object, so a fault found halfway returns the untouched `table`
    // with `found` false, not a half-filled row.
    CompatTable result;
    // A missing key is accepted and leaves the text empty, while a key of another type returns
    // false and rejects the whole table.
    const auto readString = [](const nlohmann::json& object, const char* name, std::string& out) {
        const auto it = object.find(name);
        if (it == object.end()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!readString(*row, "scripthookv_min", result.scripthookvMin) || !readString(*row, "rph_min", result.rphMin) ||
        !readString(*row, "corvane_min", result.corvaneMin))
        return table;
    const auto basis = root.find("basis");
    if (basis != root.end() && basis->is_object()) {
        std::string corvane, scripthookv;
        if (!readString(*basis, "corvane_min", corvane) || !readString(*basis, "scripthookv_min", scripthookv))
            return table;
        result.corvaneDocumented = corvane == "documented";
        result.scriptHookVDocumented = scripthookv == "documented";
    }
    result.found = true;
    return result;
}

std::vector<std::int32_t> splitVersionNumbers(const std::string& text) {
    std::vector<std::int32_t> numbers;
    if (text.empty()) return numbers;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        errno = 0;
        char* stop = nullptr;
        const long value = std::strtol(piece.c_str(), &stop, 10);
        // Both tests are needed: where long has 32 bits only ERANGE shows an overflow, where it
        // has 64 the bounds do. "1.0.x.7" gives 1, 0, 0, 7.
        const bool inRange = errno != ERANGE && value >= INT32_MIN && value <= INT32_MAX;
        numbers.push_back(stop != piece.c_str() && inRange ? static_cast<std::int32_t>(value) : 0);
        start = end + 1;
    }
    return numbers;
}

int compareVersions(const std::string& first, const std::string& second) {
    std::vector<std::int32_t> a = splitVersionNumbers(first), b = splitVersionNumbers(second);
    const std::size_t n = std::max(a.size(), b.size());
    a.resize(n, 0);
    b.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] < b[i]) return -1;
        if (a[i] > b[i]) return 1;
    }
    return 0;
}

bool isOlderThan(const std::string& version, const std::string& minimum) {
    if (version.empty() || minimum.empty()) return false;
    int n[4] = {0, 0, 0, 0};
    const int read = std::sscanf(version.c_str(), "%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]);
    if (read < 3 || n[2] < 1000) return false;
    return compareVersions(version, minimum) < 0;
}
