#pragma once
// Durable writes: write a side file, flush it, rename it over the target,
// flush the folder. Failures are error codes with Windows numbers
// (platform::errorFromErrno); nothing here throws for a file-system failure.
// Every descriptor is opened O_CLOEXEC.
#include <cstdint>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fd.h"

namespace platform {

enum class Replace { no, yes };

struct DurableWriteOptions {
    // Replace::no refuses an existing target (183) and never replaces it,
    // even one that appears while the side file is written.
    Replace replace = Replace::yes;
    // Mode of the new file (before the umask).
    std::uint32_t mode = 0644;
    // Name of the side file in the target's folder. Empty: a fresh unique name
    // beginning with "." and the target's name. A named side file left over
    // from an earlier crash is removed first (a link there is removed as a
    // link; its target is never touched).
    std::string sideName;
};

// Writes `data` to `target` durably. On failure the target is unchanged and
// the side file is gone. A failure to flush the folder after the rename is
// reported although the target already has the new content.
std::error_code writeFileDurably(const std::filesystem::path& target, std::string_view data,
                                 const DurableWriteOptions& options = {});

// The same, relative to an open folder.
std::error_code writeFileDurablyAt(int dirFd, const std::string& name, std::string_view data,
                                   const DurableWriteOptions& options = {});

// A fresh hidden side-file name for a target name: "." + name + "." + 12 random
// hex digits + ".tmp". Creating it with O_EXCL still refuses a name that exists.
std::string uniqueSideName(const std::string& target);

// Writes all bytes, retrying after EINTR and short writes. A write that
// makes no progress is 29 (write fault).
std::error_code writeAll(int fd, const void* data, std::size_t size);

// fsync of a descriptor.
std::error_code fsyncFd(int fd);

// Starts writing a file's dirty pages to the disk without waiting for them
// and without flushing anything else: called on each file of a batch before
// their fsyncs, the disk takes the whole batch at once and each fsync after
// the first finds its data written. Where the system has no such call this
// does nothing (the fsync alone then writes the data).
std::error_code startWriteback(int fd);

// Waits for the writes of the file that startWriteback started and reports a
// write that failed, without flushing the disk's cache (a failure the file's
// fsync would report). Where the system has no such call this does nothing.
std::error_code waitWriteback(int fd);

// Makes everything written so far to the volume that holds the open file or
// folder durable: the data of its files and the entries of its folders, with
// one commit and one flush of the disk. `flushed` is false where the system
// has no such call; nothing was flushed then, and each file and folder needs
// its own fsync.
std::error_code flushVolume(int fd, bool& flushed);

// Opens a folder (O_RDONLY | O_DIRECTORY | O_CLOEXEC) and fsyncs it, so its
// entries are durable. A path that is not a folder fails with 267.
std::error_code fsyncFolder(const std::filesystem::path& folder);

// rename without replacing (RENAME_NOREPLACE): an existing target fails with 183.
std::error_code renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// rename replacing an existing target.
std::error_code renameReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// renameat2 between two open folders.
std::error_code renameAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                         Replace replace);
// renameAt of `fromName` in `fromDir`, where the file open as `fd` (opened
// with Open::forMove) is expected: on Windows, when the name leads to that
// file, the open handle itself is renamed, so that it knows its new name.
std::error_code renameOpenFileAt(int fd, int fromDir, const std::string& fromName, int toDir,
                                 const std::string& toName, Replace replace);

}  // namespace platform
