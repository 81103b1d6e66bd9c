/*
 * Moves a file or folder into a trash folder on its own file system, with an info file that
 * records the original path and the deletion time. A place is chosen first: the home trash when it
 * shares the device, otherwise a per-user folder at the top of the mount. Then the info file is
 * created to claim a name, flushed to disk, and only after that is the item renamed into "files".
 * A taken name leads to another attempt with a number added.
 */
#include "platform/trash.h"
#include "platform/trash_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/userdirs.h"
#include "platform/volumes.h"
#include "platform/winerror.h"

namespace platform {

namespace {

// A folder that must be ours: made 0700 when missing; an existing one must be
// a real folder (not a link) owned by the calling user.
std::error_code ownFolder(const std::filesystem::path& folder) {
    // An existing entry is no error yet; the lstat() checks below decide whether it is acceptable.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return lastError();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return lastError();
    if (S_ISLNK(st.st_mode)) return winError(kErrCantAccessFile);
    if (!S_ISDIR(st.st_mode)) return winError(kErrDirectory);
    if (st.st_uid != ::geteuid()) return winError(kErrAccessDenied);
    return {};
}

// The outer folder must come first, because mkdir() creates one level only.
std::error_code prepareTrash(const std::filesystem::path& trash) {
    if (auto ec = ownFolder(trash)) return ec;
    if (auto ec = ownFolder(trash / "files")) return ec;
    return ownFolder(trash / "info");
}

struct TrashPlace {
    std::filesystem::path trash;
    std::filesystem::path topdir;  // empty for the home trash
};

std::error_code findTrash(const std::filesystem::path& folder, TrashPlace& place) {
    struct stat target {};
    // The device of this folder is what the trash has to match, since a rename cannot cross file
    // systems.
    if (::stat(folder.c_str(), &target) != 0) return lastError();

    const std::filesystem::path dataHome = dataFolderPath().parent_path();
    const std::filesystem::path home = dataHome / "Trash";
    {
        std::error_code ec;
        std::filesystem::create_directories(dataHome, ec);
        struct stat st {};
        // A data home that cannot be created or examined is not fatal: the search goes on with the
        // mount's own trash.
        if (!ec && ::stat(dataHome.c_str(), &st) == 0 && st.st_dev == target.st_dev) {
            if (auto err = prepareTrash(home)) return err;
            place = {home, {}};
            return {};
        }
    }

    MountEntry mount;
    if (auto ec = mountOfPath(folder, mount)) return ec;
    const std::filesystem::path& topdir = mount.mountPoint;
    const std::string uid = std::to_string(::geteuid());
    std::filesystem::path trash;
    struct stat shared {};
    // The shared folder counts only as a real directory with the sticky bit, which keeps users
    // from removing or renaming each other's entries.
    if (::lstat((topdir / ".Trash").c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX)) {
        trash = topdir / ".Trash" / uid;
        // A failure here is not reported; the cleared path selects the separate .Trash-uid folder,
        // for example .Trash-1000 for user 1000.
        if (prepareTrash(trash)) trash.clear();
    }
    if (trash.empty()) {
        trash = topdir / (".Trash-" + uid);
        if (auto ec = prepareTrash(trash)) return ec;
    }
    struct stat st {};
    // "files" itself is checked because it is the target of the rename and could be on another
    // device than the mount's top folder.
    if (::stat((trash / "files").c_str(), &st) != 0) return lastError();
    if (st.st_dev != target.st_dev) return winError(kErrNotSameDevice);
    place = {trash, topdir};
    return {};
}

std::string localNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    return buffer;
}

// The number goes before the last extension: attempt 2 turns "a.tar.gz" into "a.tar.2.gz". A
// leading dot does not start an extension, so ".profile" becomes ".profile.2".
std::string candidateName(const std::string& name, int attempt) {
    if (attempt == 1) return name;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + "." + std::to_string(attempt);
    return name.substr(0, dot) + "." + std::to_string(attempt) + name.substr(dot);
}

}  // namespace

// This is more than a query: the search creates the trash folders that are missing.
std::error_code trashFolderFor(const std::filesystem::path& folder, std::filesystem::path& trash) {
    TrashPlace place;
    if (auto ec = findTrash(folder, place)) return ec;
    trash = place.trash;
    return {};
}

TrashResult moveToTrash(const std::filesystem::path& path) {
    TrashResult result;
    const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
    const std::string name = path.filename().string();
    // A path ending in a slash has an empty file name and is refused here too.
    if (name.empty() || name == "." || name == "..") {
        result.error = winError(kErrInvalidName);
        return result;
    }
    TrashPlace place;
    // The separate outcome lets a caller tell a missing trash from a move that failed.
    if (auto ec = findTrash(parent, place)) {
        result.outcome = TrashOutcome::noTrash;
        result.error = ec;
        return result;
    }
    // The folders are held open so that each attempt, the rename and the flushes act on the same
    // three folders, even if a path changes meanwhile.
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd infoFd(::open((place.trash / "info").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd filesFd(::open((place.trash / "files").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parentFd || !infoFd || !filesFd) {
        result.error = lastError();
        return result;
    }
    // A trash on a mount stores paths relative to its top folder: with /mnt/usb, the item
    // /mnt/usb/docs/a.txt is recorded as docs/a.txt.
    const std::filesystem::path original =
        place.topdir.empty() ? path : path.lexically_relative(place.topdir);
    const std::string info = "[Trash Info]\nPath=" + trashPathEscape(original.string()) +
                             "\nDeletionDate=" + localNow() + "\n";

    for (int attempt = 1; attempt <= 1000; ++attempt) {
        const std::string candidate = candidateName(name, attempt);
        const std::string infoName = candidate + ".trashinfo";
        // O_EXCL makes creation fail if the name exists, so creating the info file claims the name
        // against other processes.
        UniqueFd out(::openat(infoFd.get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600));
        if (!out) {
            if (errno == EEXIST) continue;
            result.error = lastError();
            return result;
        }
        trash_detail::reachStep(trash_detail::Step::infoCreated);
        std::error_code ec = writeAll(out.get(), info.data(), info.size());
        if (!ec) trash_detail::reachStep(trash_detail::Step::infoWritten);
        if (!ec) ec = fsyncFd(out.get());
        out.reset();
        // Flushing the folder makes the new entry itself durable. With this done before the
        // rename, a crash can leave an info file without its item, but not an item whose info was
        // lost.
        if (!ec) ec = fsyncFd(infoFd.get());
        if (!ec) trash_detail::reachStep(trash_detail::Step::infoFlushed);
        if (!ec) {
            // The info file is ours alone; the name in "files" may be taken
            // by a file whose info file is gone: then the next name is tried.
            ec = renameAt(parentFd.get(), name, filesFd.get(), candidate, Replace::no);
            // The claim is given up before the next name is tried, so no info file is left without
            // an item.
            if (ec && toWinError(ec) == kErrAlreadyExists) {
                ::unlinkat(infoFd.get(), infoName.c_str(), 0);
                continue;
            }
        }
        if (ec) {
            ::unlinkat(infoFd.get(), infoName.c_str(), 0);
            result.error = ec;
            return result;
        }
        // The item has moved from here on, so a failed flush below no longer changes the result.
        trash_detail::reachStep(trash_detail::Step::renamed);
        (void)fsyncFd(filesFd.get());
        (void)fsyncFd(parentFd.get());
        trash_detail::reachStep(trash_detail::Step::foldersFlushed);
        result.outcome = TrashOutcome::moved;
        result.trashedFile = place.trash / "files" / candidate;
        result.infoFile = place.trash / "info" / infoName;
        return result;
    }
    // All 1000 candidate names were taken.
    result.error = winError(kErrAlreadyExists);
    return result;
}

}  // namespace platform
