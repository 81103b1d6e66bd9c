#pragma once
// Writer of RPF7 archives: makes a new archive from a list of files, or writes
// a changed copy of an existing archive (additions, replacements and removals
// anywhere in its tree, nested archives included) to another file.
//
// Layout of every archive written (format: rpf/rpf_reader.h):
//   - entry 0 is the root folder, name offset 0 (the name table starts with
//     one NUL for it);
//   - entries in breadth-first order; each folder's children are consecutive
//     and sorted by name as bytes;
//   - the name table holds each distinct name once, NUL-ended, in order of
//     first use, padded with zeros to a multiple of 16; a file's name offset
//     must fit in 16 bits;
//   - file data starts at (count + 1) * 16 + name table size rounded up to 512,
//     files in entry order, each on the next free 512-byte block and padded
//     with zeros (padding may be left as a gap in the file, which reads as
//     zeros); an empty file takes the current block and no space;
//   - new files are written uncompressed and unencrypted; a new file that
//     starts with the RSC7 magic is written as a resource (its inflated size
//     is checked against its flags first); entries copied from the source go
//     across byte for byte, compressed and resources included.
// Names the writer creates are stored in lower case; a replaced file keeps its
// stored spelling.
//
// The destination is written as a hidden side file next to it (held with
// flock while the call runs), flushed to disk and renamed into place; the
// folder is flushed after the rename. A call that fails leaves no destination
// file behind (an older file of that name is left as it was) and no side
// file, with one exception: when only the folder flush after the rename
// fails, the new archive stays in place (the old one is gone already) and the
// call reports the failure. A changed nested archive is laid out before its
// parent (its length is the parent entry's size) and written straight into
// the side file at its block, nested archives inside it the same way; the
// call makes no other file. Side files of a killed writer, and the work
// folders of earlier versions, are removed by later writes
// (removeLeftoverWorkFolders).
//
// Paths deeper than the reader walks (kRpfMaxDepth folders below a level's
// root) are refused, and so is a copy of an archive (or a nested archive)
// whose entries are not all reachable from its root.
//
// A call runs on its caller's thread and creates no threads, but for the one
// that hashes what copyWithChanges writes when asked to. The cancel flag is
// read before each nested archive, each resource check and each 1 MiB piece of
// data. Failures are returned as false with the first failure's translated
// text in `error`; warnings never stop a call.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fd.h"

namespace rpf {

// One change handed to the writer; the caller's list is applied in order.
struct FileChange {
    // Path inside the archive, segments separated by "/" or "\". It may pass
    // through nested archives: any segment but the last that ends in ".rpf".
    std::string path;
    // A file whose contents become the entry; empty means `data` is used.
    std::filesystem::path source;
    // The entry's contents when `source` is empty.
    std::vector<std::uint8_t> data;
    // Removes the file at `path` (the other fields are then not used).
    bool removed = false;
};

// The file operations through which the writer and the in-place replacement
// change files. The defaults act on the real file system; tests derive from it
// to fail or stop the process at a chosen call or byte. Failures are error
// codes with Windows numbers. Reading goes around this layer.
class FileLayer {
public:
    virtual ~FileLayer() = default;
    // Creates a new file for writing (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0644
    // before the umask); an existing name or a link fails.
    virtual std::error_code createNew(const std::filesystem::path& path, platform::UniqueFd& out);
    // Opens an existing file for reading and writing.
    virtual std::error_code openReadWrite(const std::filesystem::path& path, platform::UniqueFd& out);
    // Writes all `size` bytes at `offset`.
    virtual std::error_code writeAt(int fd, std::uint64_t offset, const void* data, std::size_t size);
    // Copies `size` bytes from `in` at `inOffset` to `out` at `outOffset`
    // (in the kernel where it can). A source that ends early fails with 38.
    virtual std::error_code copyRange(int in, std::uint64_t inOffset, int out, std::uint64_t outOffset,
                                      std::size_t size);
    // Flushes the file's data to disk.
    virtual std::error_code sync(int fd);
    // Sets the file's length.
    virtual std::error_code truncate(int fd, std::uint64_t size);
    // Closes a descriptor that was written (a late write error shows here).
    virtual std::error_code close(platform::UniqueFd& fd);
    // Renames `from` to `to`, replacing `to`.
    virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
    // Flushes a folder's entries to disk.
    virtual std::error_code syncFolder(const std::filesystem::path& folder);
};

// The layer that acts on the real file system.
FileLayer& systemFileLayer();

// Writes a new archive holding the files that `changes` add; encryption word
// "OPEN". `cancel` and `warnings` may be null; `warnings` is emptied first and
// takes at most 200 texts. `layer` null: the real file system.
bool createArchive(const std::filesystem::path& destination, const std::vector<FileChange>& changes,
                   std::string& error, const std::atomic<bool>* cancel = nullptr,
                   std::vector<std::string>* warnings = nullptr, FileLayer* layer = nullptr);

// Writes to `destination` a copy of the archive `source` with `changes`
// applied; encryption word: the source's. Encrypted archives and a destination
// that is the source file itself are refused.
// `writtenSha256` (may be null) receives the SHA-256 (hex) of the archive
// written, made while it is written: a second thread reads each piece back
// from the file behind the writer (from the cache). Empty when the call fails
// or no thread could be had; the call runs the same either way.
bool copyWithChanges(const std::filesystem::path& source, const std::vector<FileChange>& changes,
                     const std::filesystem::path& destination, std::string& error,
                     const std::atomic<bool>* cancel = nullptr, std::vector<std::string>* warnings = nullptr,
                     FileLayer* layer = nullptr, std::string* writtenSha256 = nullptr);

// Removes the work folders in which earlier versions rebuilt nested archives
// ("vintrel_rpf_..." in the per-user work root) that no process holds: what a
// killed writer of such a version left.
// Called at the start of the program and of every write; a write also removes
// the side files of earlier writes to its destination that nobody holds.
// Returns how many were removed.
int removeLeftoverWorkFolders();

// Splits an archive path at "/" and "\", dropping empty segments. False for a
// path without segments, or with a "." or ".." segment or a NUL byte.
bool splitPath(std::string_view path, std::vector<std::string>& segments);

// "<actual> bytes of data, <declared> bytes declared".
std::string sizeMismatchText(std::uint64_t actual, std::uint64_t declared);

}  // namespace rpf
