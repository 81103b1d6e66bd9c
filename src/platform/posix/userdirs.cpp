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

// The home folder of the account in the password database; empty when it has none.
std::filesystem::path accountHome() {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/')
        return result->pw_dir;
    return {};
}

std::filesystem::path homeFolder() {
    if (const char* home = ::getenv("HOME"); home && home[0] == '/') return home;
    auto home = accountHome();
    return home.empty() ? std::filesystem::path("/") : home;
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

// The folder `name` inside the held folder `parent`, made (0700) when missing.
// With `final` it is the folder the program keeps its files in: opened without
// following a link, it must be the current user's own and not writable by
// group or others, and it loses any other group or other bits. Folders on
// the way to it are the user's to arrange (a link, a shared group's mode) and
// are only opened.
std::error_code openStep(int parent, const std::string& name, bool final, UniqueFd& out) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return lastError();
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (final ? O_NOFOLLOW : 0);
    UniqueFd fd(::openat(parent, name.c_str(), flags));
    if (!fd) {
        const int err = errno;
        struct stat lst {};
        if (final && ::fstatat(parent, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode))
            return errorFromErrno(ELOOP);
        return errorFromErrno(err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return lastError();
    if (!S_ISDIR(st.st_mode)) return winError(kErrDirectory);
    if (final) {
        if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return winError(kErrAccessDenied);
        if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) return lastError();
    }
    out = std::move(fd);
    return {};
}

// Holds the folder `base`/`steps`...: `base` is made with its parents when
// missing and resolved once (links followed, as the user laid the home out);
// each step is opened relative to the one held before it, never by its path
// again, and only the last is held to the rules of a private folder. `path`
// is the resolved base with the steps.
std::error_code holdPrivateChain(const std::filesystem::path& base, const std::vector<std::string>& steps,
                                 UniqueFd& out, std::filesystem::path& path) {
    if (base.empty() || !base.is_absolute() || steps.empty()) return winError(kErrPathNotFound);
    if (auto ec = createFolders(base)) return ec;
    UniqueFd held(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held) return lastError();
    std::error_code linkError;
    path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(held.get()), linkError);
    if (linkError || !path.is_absolute()) path = base;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        UniqueFd next;
        if (auto ec = openStep(held.get(), steps[i], i + 1 == steps.size(), next)) return ec;
        held = std::move(next);
        path /= steps[i];
    }
    out = std::move(held);
    return {};
}

}  // namespace

std::filesystem::path homeFolderPath() { return homeFolder(); }
std::filesystem::path dataHomePath() { return baseOr("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path configHomePath() { return baseOr("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path dataFolderPath() { return baseOr("XDG_DATA_HOME", ".local/share") / "vintrel"; }
std::filesystem::path settingsFolderPath() { return baseOr("XDG_CONFIG_HOME", ".config") / "vintrel"; }
std::filesystem::path workRootPath() { return baseOr("XDG_CACHE_HOME", ".cache") / "vintrel" / "tmp"; }

std::filesystem::path lockFolderPath() {
    const auto home = accountHome();
    return home.empty() ? std::filesystem::path() : home / ".local/state/vintrel/locks";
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
    UniqueFd held;
    std::filesystem::path path;
    if (auto ec = holdPrivateChain(baseOr("XDG_CACHE_HOME", ".cache"), {"vintrel", "tmp"}, held, path)) return ec;
    out = std::move(path);
    return {};
}

std::error_code lockFolder(std::filesystem::path& out) {
    // The account's own home, whatever HOME or XDG_RUNTIME_DIR say, so that a
    // scheduled run, a su shell and the desktop session meet in one place.
    const auto home = accountHome();
    if (home.empty()) return winError(kErrPathNotFound);
    return lockFolderBelow(home, out);
}

std::error_code lockFolderBelow(const std::filesystem::path& home, std::filesystem::path& out) {
    UniqueFd held;
    std::filesystem::path path;
    if (auto ec = holdPrivateChain(home, {".local", "state", "vintrel", "locks"}, held, path)) return ec;
    out = std::move(path);
    return {};
}

std::error_code workSubfolder(std::string_view name, std::filesystem::path& out) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return winError(kErrInvalidParameter);
    UniqueFd held;
    std::filesystem::path path;
    if (auto ec = holdPrivateChain(baseOr("XDG_CACHE_HOME", ".cache"), {"vintrel", "tmp", std::string(name)}, held, path))
        return ec;
    out = std::move(path);
    return {};
}

std::string currentUserName() {
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_name)
        return result->pw_name;
    return {};
}

std::string computerName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) return host;
    return {};
}

}  // namespace platform
