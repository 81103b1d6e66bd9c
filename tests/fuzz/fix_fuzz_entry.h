#pragma once
// Fuzz inputs through the repair-package reading: the ZIP listing and the
// unpacking of every entry, the entry-path rule and the host of a download
// mark, each with the promises it makes checked. Shared by the libFuzzer
// targets and by the unit test that replays sample inputs. A broken promise
// calls __builtin_trap().
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "foundation/unpack.h"
#include "platform/pathrules.h"
#include "repair/fix_package.h"

namespace fixfuzz {

#define FIXFUZZ_ASSERT(cond)           \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)

inline const std::filesystem::path& scratch() {
    static const std::filesystem::path folder = [] {
        const auto root = std::filesystem::temp_directory_path() /
                          ("vintrel-fixfuzz-" + std::to_string(static_cast<long>(::getpid())));
        std::filesystem::create_directories(root);
        return root;
    }();
    return folder;
}

// The listing keeps every limit, names only safe distinct paths, and no
// entry ever unpacks to more than its declared size.
inline int runZip(const std::uint8_t* data, std::size_t size) {
    const auto file = scratch() / "package.zip";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    fix::ZipPackage zip;
    std::string error;
    const bool ok = fix::readZipPackage(zip, file, error);
    FIXFUZZ_ASSERT(ok == error.empty());
    if (!ok) {
        FIXFUZZ_ASSERT(zip.entries.empty() || !error.empty());
        return 0;
    }
    FIXFUZZ_ASSERT(!zip.entries.empty() && zip.entries.size() <= fix::kMaxPackageEntries);
    std::uint64_t sum = 0;
    std::set<std::string> seen;
    for (const auto& e : zip.entries) {
        FIXFUZZ_ASSERT(fix::normaliseZipPath(e.name) == e.name);
        FIXFUZZ_ASSERT(seen.insert(platform::asciiLower(e.name)).second);
        FIXFUZZ_ASSERT(e.size <= fix::kMaxUnpackedBytes - sum);
        sum += e.size;
    }
    const auto out = scratch() / "out";
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    int n = 0;
    for (const auto& e : zip.entries) {
        if (e.size > (1u << 22) || ++n > 8) continue;  // keep each run small
        const auto target = out / std::to_string(n);
        const bool extracted = fix::extractEntry(zip, e, target);
        const auto written = std::filesystem::file_size(target, ec);
        FIXFUZZ_ASSERT(ec || written <= e.size);
        FIXFUZZ_ASSERT(!extracted || (!ec && written == e.size));
    }
    std::filesystem::remove_all(out, ec);
    return 0;
}

// A safe path is relative, holds no "\", ":", "." or ".." component or empty
// component, and is its own normal form.
inline int runPath(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string safe = fix::normaliseZipPath(name);
    if (safe.empty()) return 0;
    FIXFUZZ_ASSERT(safe.front() != '/' && safe.back() != '/');
    FIXFUZZ_ASSERT(safe.find('\\') == std::string::npos && safe.find(':') == std::string::npos);
    FIXFUZZ_ASSERT(safe.find("//") == std::string::npos);
    std::size_t start = 0;
    while (start <= safe.size()) {
        std::size_t slash = safe.find('/', start);
        if (slash == std::string::npos) slash = safe.size();
        const std::string_view part(safe.data() + start, slash - start);
        FIXFUZZ_ASSERT(!part.empty() && part != "." && part != "..");
        start = slash + 1;
    }
    FIXFUZZ_ASSERT(fix::normaliseZipPath(safe) == safe);
    return 0;
}

// A host is lower case and holds none of the separators that end or split it;
// a host matches itself and its subdomains, and never a longer look-alike.
inline int runHost(const std::uint8_t* data, std::size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const std::string host = fix::hostFromUrl(url);
    FIXFUZZ_ASSERT(host.size() <= url.size());
    FIXFUZZ_ASSERT(host.find_first_of("/?#@:") == std::string::npos);
    for (char c : host) FIXFUZZ_ASSERT(!(c >= 'A' && c <= 'Z'));
    if (!host.empty()) {
        FIXFUZZ_ASSERT(fix::hostMatches(host, host));
        FIXFUZZ_ASSERT(fix::hostMatches("www." + host, host));
        FIXFUZZ_ASSERT(!fix::hostMatches("x" + host, host) || host.front() == '.');
        FIXFUZZ_ASSERT(!fix::hostMatches(host, host + ".x"));
    }
    return 0;
}

}  // namespace fixfuzz
