/*
 * Gets file content and names onto the disk in a fixed order: data goes to a side file, is synced,
 * is renamed over the final name, and then the folder is synced so that the new name lasts too.
 * The whole-file writers build on the small write, sync and rename steps here. The writeback and
 * volume calls serve callers that spread or share the cost of syncing over many files.
 */
#include "platform/durable.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>

#include "platform/crypto.h"
#include "platform/winerror.h"

namespace platform {

std::error_code writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        // A write that takes nothing would otherwise loop forever.
        if (n == 0) return winError(kErrWriteFault);
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code fsyncFd(int fd) {
    if (::fsync(fd) != 0) return lastError();
    return {};
}

// Offset 0 with length 0 covers the whole file. This only starts the writing and does not wait, so
// the data is not yet durable on return.
std::error_code startWriteback(int fd) {
    if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
        if (errno == ENOSYS || errno == ESPIPE || errno == EINVAL) return {};  // the fsync writes it
        return lastError();
    }
    return {};
}

std::error_code waitWriteback(int fd) {
    // The wait reports a write of the file that failed since it was opened,
    // as fsync does; the data is on the disk (in its cache) afterwards.
    constexpr unsigned kWriteAndWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (::sync_file_range(fd, 0, 0, kWriteAndWait) != 0) {
        if (errno == ENOSYS || errno == ESPIPE || errno == EINVAL) return {};  // the volume's flush writes it
        return lastError();
    }
    return {};
}

// Success alone does not mean a flush: without syncfs in the kernel this returns no error and
// leaves `flushed` false, so callers must check both.
std::error_code flushVolume(int fd, bool& flushed) {
    flushed = false;
    // syncfs writes every dirty file and folder of the volume, commits its
    // journal and flushes the disk once; it reports a failed write of any
    // file of the volume since `fd` was opened.
    if (::syncfs(fd) != 0) {
        if (errno == ENOSYS) return {};
        return lastError();
    }
    flushed = true;
    return {};
}

std::error_code fsyncFolder(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return lastError();  // ENOTDIR gives 267
    return fsyncFd(fd.get());
}

// With RENAME_NOREPLACE the kernel checks and renames in one step, so an existing target gives
// EEXIST. The folders are not synced here.
std::error_code renameAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                         Replace replace) {
    const unsigned flags = replace == Replace::no ? RENAME_NOREPLACE : 0;
    if (::renameat2(fromDir, fromName.c_str(), toDir, toName.c_str(), flags) != 0) return lastError();
    return {};
}

std::error_code renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return renameAt(AT_FDCWD, from.string(), AT_FDCWD, to.string(), Replace::no);
}

std::error_code renameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return renameAt(AT_FDCWD, from.string(), AT_FDCWD, to.string(), Replace::yes);
}

std::error_code writeFileDurablyAt(int dirFd, const std::string& name, std::string_view data,
                                   const DurableWriteOptions& options) {
    // Only a plain name is accepted, so the side file and the target stay in the folder `dirFd`,
    // which is the one synced at the end.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return winError(kErrInvalidName);
    if (options.replace == Replace::no) {
        // Fail early; RENAME_NOREPLACE below decides a race.
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return errorFromErrno(EEXIST);
    }

    std::string side;
    UniqueFd out;
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (!options.sideName.empty()) {
        side = options.sideName;
        // A side name equal to the target would make the unlink below delete the target itself.
        if (side.find('/') != std::string::npos || side == name) return winError(kErrInvalidName);
        // A side file left by a crash: remove it (a link is removed as a link).
        if (::unlinkat(dirFd, side.c_str(), 0) != 0 && errno != ENOENT) return lastError();
        out.reset(::openat(dirFd, side.c_str(), kFlags, options.mode));
        if (!out) return lastError();
    } else {
        // Only a name already taken is tried again, up to 16 times; other errors end the call at
        // once.
        for (int attempt = 0; attempt < 16 && !out; ++attempt) {
            side = uniqueSideName(name);
            out.reset(::openat(dirFd, side.c_str(), kFlags, options.mode));
            if (!out && errno != EEXIST) return lastError();
        }
        if (!out) return errorFromErrno(EEXIST);
    }

    // The error is captured before the cleanup runs, so a failing unlinkat cannot change what is
    // returned.
    auto fail = [&](std::error_code ec) {
        out.reset();
        ::unlinkat(dirFd, side.c_str(), 0);
        return ec;
    };
    if (auto ec = writeAll(out.get(), data.data(), data.size())) return fail(ec);
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (auto ec = fsyncFd(out.get())) return fail(ec);
    // release() gives up ownership first, so the descriptor is not closed a second time by fail or
    // the destructor.
    if (::close(out.release()) != 0) return fail(lastError());
    if (auto ec = renameAt(dirFd, side, dirFd, name, options.replace)) return fail(ec);
    // An error here comes after the rename: the new content already stands under `name`.
    return fsyncFd(dirFd);
}

std::error_code writeFileDurably(const std::filesystem::path& target, std::string_view data,
                                 const DurableWriteOptions& options) {
    const auto name = target.filename();
    if (name.empty() || name == "." || name == "..") return winError(kErrInvalidName);
    auto folder = target.parent_path();
    // A bare name such as "a.txt" has an empty parent, which stands for the working folder.
    if (folder.empty()) folder = ".";
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno == ENOENT ? winError(kErrPathNotFound) : lastError();
    return writeFileDurablyAt(dir.get(), name.string(), data, options);
}

std::error_code renameOpenFileAt(int, int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                                 Replace replace) {
    return renameAt(fromDir, fromName, toDir, toName, replace);
}

}  // namespace platform
