#include "platform/userdirs.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/crypto.h"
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

// The folder `name` inside the held folder `parent`, made (0700) when missing
// and opened without following a link. It must be a folder of the current
// user; with `makePrivate` it loses any group and other bits, otherwise it
// must not be writable by group or others (a folder of the user's own, such
// as ~/.cache, is checked but left as it is).
std::error_code openChecked(int parent, const std::string& name, bool makePrivate, UniqueFd& out) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return lastError();
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        struct stat lst {};
        if (::fstatat(parent, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode))
            return errorFromErrno(ELOOP);
        return errorFromErrno(err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return lastError();
    if (!S_ISDIR(st.st_mode)) return winError(kErrDirectory);
    if (st.st_uid != ::geteuid()) return winError(kErrAccessDenied);
    if (makePrivate) {
        if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) return lastError();
    } else if ((st.st_mode & 022) != 0) {
        return winError(kErrAccessDenied);
    }
    out = std::move(fd);
    return {};
}

// Holds the private folder `base`/`own`... : `base` (made with its parents
// when missing) and each of `shared` below it must be the user's own folders,
// not links and not writable by others; each of `own` below them is made
// private. Every step is taken relative to the folder held before it, so no
// component is looked up again by its path.
std::error_code holdPrivateChain(const std::filesystem::path& base, const std::vector<std::string>& shared,
                                 const std::vector<std::string>& own, UniqueFd& out, std::filesystem::path& path) {
    if (base.empty() || !base.is_absolute()) return winError(kErrPathNotFound);
    if (auto ec = createFolders(base.parent_path())) return ec;
    UniqueFd held(::open(base.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held) return lastError();
    path = base;
    UniqueFd next;
    if (auto ec = openChecked(held.get(), base.filename().string(), false, next)) return ec;
    held = std::move(next);
    for (const auto& name : shared) {
        if (auto ec = openChecked(held.get(), name, false, next)) return ec;
        held = std::move(next);
        path /= name;
    }
    for (const auto& name : own) {
        if (auto ec = openChecked(held.get(), name, true, next)) return ec;
        held = std::move(next);
        path /= name;
    }
    out = std::move(held);
    return {};
}

}  // namespace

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
    if (auto ec = holdPrivateChain(baseOr("XDG_CACHE_HOME", ".cache"), {}, {"vintrel", "tmp"}, held, path))
        return ec;
    out = std::move(path);
    return {};
}

std::error_code lockFolder(std::filesystem::path& out) {
    // The account's own home, whatever HOME or XDG_RUNTIME_DIR say, so that a
    // scheduled run, a su shell and the desktop session meet in one place.
    const auto home = accountHome();
    if (home.empty()) return winError(kErrPathNotFound);
    UniqueFd held;
    std::filesystem::path path;
    if (auto ec = holdPrivateChain(home, {".local", "state"}, {"vintrel", "locks"}, held, path)) return ec;
    out = std::move(path);
    return {};
}

std::error_code workSubfolder(std::string_view name, std::filesystem::path& out) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return winError(kErrInvalidParameter);
    UniqueFd held;
    std::filesystem::path path;
    if (auto ec = holdPrivateChain(baseOr("XDG_CACHE_HOME", ".cache"), {}, {"vintrel", "tmp", std::string(name)}, held,
                                   path))
        return ec;
    out = std::move(path);
    return {};
}

std::error_code makePrivateWorkFolder(std::string_view prefix, std::filesystem::path& out) {
    if (prefix.find('/') != std::string_view::npos || prefix.find('\\') != std::string_view::npos ||
        prefix.find('\0') != std::string_view::npos)
        return winError(kErrInvalidParameter);
    UniqueFd root;
    std::filesystem::path rootPath;
    if (auto ec = holdPrivateChain(baseOr("XDG_CACHE_HOME", ".cache"), {}, {"vintrel", "tmp"}, root, rootPath))
        return ec;
    // As mkdtemp does, but inside the held work root rather than by a path
    // looked up again.
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string random;
        if (auto ec = randomBytes(6, random)) return ec;
        std::string name(prefix);
        for (unsigned char c : random) name += kChars[c % (sizeof kChars - 1)];
        if (::mkdirat(root.get(), name.c_str(), 0700) == 0) {
            out = rootPath / name;
            return {};
        }
        if (errno != EEXIST) return lastError();
    }
    return errorFromErrno(EEXIST);
}

}  // namespace platform
