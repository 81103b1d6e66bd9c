#include "platform/userdirs.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// An XDG variable counts only when set to an absolute path.
std::filesystem::path xdgVar(const char* name) {
    const char* value = ::getenv(name);
    if (!value || value[0] != '/') return {};
    return value;
}

std::filesystem::path homeFolder() {
    if (const char* home = ::getenv("HOME"); home && home[0] == '/') return home;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/')
        return result->pw_dir;
    return "/";
}

std::filesystem::path baseOr(const char* var, const char* homeRelative) {
    auto base = xdgVar(var);
    if (base.empty()) base = homeFolder() / homeRelative;
    return base;
}

// Creates the folder and any missing parents with mode 0700. Parents that exist
// are left as they are.
std::error_code createFolders(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::error_code{} : winError(kErrDirectory);
    if (errno != ENOENT) return lastError();
    const auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder)
        if (auto ec = createFolders(parent)) return ec;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return lastError();
    return {};
}

enum class LinkRule { allow, refuse };

// Creates `folder` when missing and checks it: a folder, owned by the current
// user, and with LinkRule::refuse not a link and without group or other access.
std::error_code ensurePrivateFolder(const std::filesystem::path& folder, LinkRule links) {
    if (auto ec = createFolders(folder)) return ec;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == LinkRule::refuse ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(folder.c_str(), flags));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) {
            struct stat lst {};
            if (::lstat(folder.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return errorFromErrno(ELOOP);
        }
        return lastError();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return lastError();
    if (!S_ISDIR(st.st_mode)) return winError(kErrDirectory);
    if (st.st_uid != ::geteuid()) return winError(kErrAccessDenied);
    if (links == LinkRule::refuse && (st.st_mode & 077) != 0) {
        if (::fchmod(fd.get(), st.st_mode & 0700) != 0) return lastError();
    }
    return {};
}

}  // namespace

std::filesystem::path dataFolderPath() { return baseOr("XDG_DATA_HOME", ".local/share") / "vintrel"; }
std::filesystem::path settingsFolderPath() { return baseOr("XDG_CONFIG_HOME", ".config") / "vintrel"; }
std::filesystem::path workRootPath() { return baseOr("XDG_CACHE_HOME", ".cache") / "vintrel" / "tmp"; }

std::filesystem::path runtimeFolderPath() {
    auto runtime = xdgVar("XDG_RUNTIME_DIR");
    if (!runtime.empty()) return runtime / "vintrel";
    return std::filesystem::path("/tmp") / ("vintrel-" + std::to_string(::geteuid()));
}

std::error_code dataFolder(std::filesystem::path& out) {
    auto folder = dataFolderPath();
    if (auto ec = ensurePrivateFolder(folder, LinkRule::allow)) return ec;
    out = std::move(folder);
    return {};
}

std::error_code settingsFolder(std::filesystem::path& out) {
    auto folder = settingsFolderPath();
    if (auto ec = createFolders(folder)) return ec;
    out = std::move(folder);
    return {};
}

std::error_code workRoot(std::filesystem::path& out) {
    auto folder = workRootPath();
    // The folder above is made private too when this creates it.
    if (auto ec = ensurePrivateFolder(folder, LinkRule::refuse)) return ec;
    out = std::move(folder);
    return {};
}

std::error_code runtimeFolder(std::filesystem::path& out) {
    auto folder = runtimeFolderPath();
    // In the shared /tmp someone else may have made the name first: the checks
    // refuse a folder of another owner and a link.
    if (auto ec = ensurePrivateFolder(folder, LinkRule::refuse)) return ec;
    out = std::move(folder);
    return {};
}

std::error_code makePrivateWorkFolder(std::string_view prefix, std::filesystem::path& out) {
    if (prefix.find('/') != std::string_view::npos || prefix.find('\\') != std::string_view::npos ||
        prefix.find('\0') != std::string_view::npos)
        return winError(kErrInvalidParameter);
    std::filesystem::path root;
    if (auto ec = workRoot(root)) return ec;
    std::string pattern = (root / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return lastError();
    out = pattern;
    return {};
}

}  // namespace platform
