#include "repair/corvane_plugins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/helpers.h"
#include "game/gamedir.h"
#include "platform/fd.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxSearchedFile = 33554432;  // 32 MiB

std::string extensionOf(const std::string& name) {
    if (name == "." || name == "..") return {};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot);
}

}  // namespace

std::vector<fs::path> listFilesWithExtension(const fs::path& folder, const std::string& extension) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        if (toLower(extensionOf(it->path().filename().string())) == extension) out.push_back(it->path());
    }
    return out;
}

bool fileContainsBytes(const fs::path& file, std::string_view bytes) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSearchedFile) return false;
    if (bytes.empty()) return true;
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    // Read in pieces, keeping the last bytes of each so that a match across
    // two pieces is found; never more than the size seen above.
    constexpr std::size_t kPiece = 1 << 20;
    std::string window;
    std::uint64_t total = 0;
    std::vector<char> piece(kPiece);
    for (;;) {
        const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        total += static_cast<std::uint64_t>(n);
        if (total > kMaxSearchedFile) return false;
        window.append(piece.data(), static_cast<std::size_t>(n));
        if (window.find(bytes) != std::string::npos) return true;
        if (window.size() >= bytes.size()) window.erase(0, window.size() - (bytes.size() - 1));
    }
}

std::vector<std::string> findCorvaneDll(const fs::path& gameFolder) {
    std::vector<std::string> names;
    const fs::path plugins = gamedir::entryIn(gameFolder, "plugins");
    if (plugins.empty()) return names;
    for (const fs::path& file : listFilesWithExtension(plugins, ".dll")) {
        const std::string name = file.filename().string();
        if (toLower(name) == "corvane.dll") continue;
        if (fileContainsBytes(file, "Corvane")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}
