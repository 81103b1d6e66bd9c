#pragma once
// The file layer: every operation that changes or inspects a game folder goes
// through fileops::FileOps and reports a fileops::Status. WindowsFileOps is
// the implementation the program uses; tests wrap it in layers that fail,
// crash or forget unflushed changes.
//
// On this platform WindowsFileOps works on POSIX descriptors (O_NOFOLLOW and
// O_CLOEXEC throughout, *at calls from held folder descriptors, renameat2,
// fsync) and reports failures as Windows error numbers (platform/winerror.h).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/sha256.h"
#include "foundation/status.h"
#include "platform/fd.h"

namespace fileops {

using Path = std::filesystem::path;
using Bytes = std::vector<std::uint8_t>;

// Reads and writes go in pieces of this size.
inline constexpr std::size_t kPieceSize = 1048576;

// Result of stat. All zero or false when empty.
struct FileInfo {
    bool exists = false;
    bool isFolder = false;
    std::uint64_t size = 0;
    std::uint64_t lastWriteTime = 0;  // 100 ns ticks since 1601-01-01 UTC
};

// One entry of listFolder.
struct DirEntry {
    std::string name;  // UTF-8, without the folder
    bool isFolder = false;
    std::uint64_t size = 0;
};

// Result of volumeInfo.
struct VolumeInfo {
    std::string fileSystem;      // "NTFS" for the local journalling file systems accepted in its place
    std::int32_t driveKind = 3;  // 0 fixed disk, 1 removable, 2 network drive, 3 anything else
    bool readOnly = false;
    std::uint64_t clusterSize = 0;  // 0 when unknown
};

// Which object on which volume a path names (see moves.h for how it is read).
struct FileIdentity {
    std::uint64_t volumeSerial = 0;  // statfs f_fsid
    std::uint64_t fileIndex = 0;     // st_ino
    bool isFolder = false;
    bool isReparsePoint = false;  // the path itself is a symbolic link
    std::uint32_t linkCount = 0;

    // Same object: equal volume serial and file index; other fields are not compared.
    bool sameObject(const FileIdentity& other) const {
        return volumeSerial == other.volumeSerial && fileIndex == other.fileIndex;
    }
};

// What moveChecked expects to find.
struct MoveCheck {
    FileIdentity sourceFolder;
    FileIdentity destinationFolder;
    bool hasFile = false;
    FileIdentity file;
    std::string sha256;  // 64 hex digits, either case; empty: no content check
    // Called (may be empty) after all the checks, just before the rename: a
    // check of the caller's that ran meanwhile is waited for here; an error
    // refuses the move with that error.
    std::function<std::error_code()> beforeRename;
};

// The virtual operations of FileOps, numbered by their slot (slot 0 is the destructor).
enum class Slot : int {
    stat = 1,
    readFile = 2,
    listFolder = 3,
    hashFile = 4,
    writeNewFile = 5,
    copyFile = 6,
    flushFile = 7,
    moveFile = 8,
    moveChecked = 9,
    deleteFile = 10,
    createFolder = 11,
    removeFolder = 12,
    flushFolder = 13,
    sameVolume = 14,
    volumeInfo = 15,
    freeSpace = 16,
    checkExclusive = 17,
    identity = 18,
    linkFile = 19,
    appendFile = 20,
};
inline constexpr int kSlotCount = 20;
const char* slotName(Slot slot);

// What opening a file to read it showed of it, before a byte was read: which
// file on which device, its size and its times (nanoseconds).
struct OpenedFile {
    bool known = false;  // the file was opened by its name as a regular file
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified = 0, changed = 0;
};

// Told the bytes read so far after each piece that a copy or a hash reads.
using PieceProgress = std::function<void(std::uint64_t done)>;

// Abstract file operations. Out-parameters are reset at the start, except the
// digests, which are written only on success. Nothing throws for a
// file-system failure.
class FileOps {
public:
    virtual ~FileOps();

    virtual Status stat(const Path& path, FileInfo& info) = 0;
    virtual Status readFile(const Path& path, std::uint64_t maxSize, Bytes& bytes) = 0;
    virtual Status listFolder(const Path& folder, std::vector<DirEntry>& entries) = 0;
    virtual Status hashFile(const Path& path, const std::atomic<bool>* cancel, Sha256Digest& digest,
                            std::uint64_t* size) = 0;
    virtual Status writeNewFile(const Path& path, const void* data, std::size_t length) = 0;
    virtual Status copyFile(const Path& source, const Path& destination, const std::atomic<bool>* cancel,
                            Sha256Digest* digest, std::uint64_t* size) = 0;
    // As copyFile and hashFile, telling `progress` (may be empty) after each
    // piece read. A layer that cannot tell does the plain call.
    virtual Status copyFileTelling(const Path& source, const Path& destination, const std::atomic<bool>* cancel,
                                   Sha256Digest* digest, std::uint64_t* size, const PieceProgress& progress);
    virtual Status hashFileTelling(const Path& path, const std::atomic<bool>* cancel, Sha256Digest& digest,
                                   std::uint64_t* size, const PieceProgress& progress);
    virtual Status flushFile(const Path& path) = 0;
    virtual Status moveFile(const Path& source, const Path& destination, bool replace) = 0;
    virtual Status moveChecked(const Path& source, const Path& destination, bool replace,
                               const MoveCheck& check) = 0;
    virtual Status deleteFile(const Path& path) = 0;
    virtual Status createFolder(const Path& path) = 0;
    virtual Status removeFolder(const Path& path) = 0;
    virtual Status flushFolder(const Path& folder) = 0;
    virtual Status sameVolume(const Path& path, const Path& other, bool& same) = 0;
    virtual Status volumeInfo(const Path& path, VolumeInfo& info) = 0;
    virtual Status freeSpace(const Path& path, std::uint64_t& bytes) = 0;
    virtual Status checkExclusive(const Path& path) = 0;
    virtual Status identity(const Path& path, FileIdentity& id) = 0;
    // identity, except that a missing path (the file, or a folder on the way:
    // "file not found" or "path not found") is no failure but `exists` false.
    // This layer asks identity; the program's own spares the call that tells
    // the two apart.
    virtual Status identityIfExists(const Path& path, FileIdentity& id, bool& exists);
    // Gives the regular file `source` the second name `destination` (a hard
    // link to the same content). Never replaces, never follows a link at
    // `source`. Fails where the file system keeps no such links, across
    // volumes and at the limit of links of a file; failures carry the copy's
    // operation code, as a link stands in for a copy.
    virtual Status linkFile(const Path& source, const Path& destination) = 0;
    // Adds `length` bytes at the end of the existing regular file `path` (never
    // through a link, never creating it). Not flushed. A failure may leave part
    // of the bytes written; failures carry the write's operation code.
    virtual Status appendFile(const Path& path, const void* data, std::size_t length) = 0;
    // As readFile of `path`, which names the file `name` in the open folder
    // `folderFd`. This reads `path` through readFile; a layer that can open
    // the name in the folder instead says what it opened in `opened`.
    virtual Status readFileAt(int folderFd, const char* name, const Path& path, std::uint64_t maxSize, Bytes& bytes,
                              OpenedFile* opened = nullptr);
    // flushFile of each path, in order, up to the first failure (`failedAt`
    // receives its index, else paths.size()). A layer that can start the
    // writes of all of them first, so that the disk takes them as one batch,
    // does; this one calls flushFile for each.
    virtual Status flushFiles(const std::vector<Path>& paths, std::size_t& failedAt);
    // Makes the data of `files` and the entries of `folders` durable, as
    // flushFiles of the files and then flushFolder of each folder do, up to
    // the first failure: `failedAt` receives its index, the files counted
    // first and the folders after them (files.size() + i), else the count of
    // both. A layer that can flush the whole volume that holds them at once
    // (every file and folder on it, with one flush of the disk) does so; this
    // one calls flushFiles and flushFolder.
    virtual Status flushBatch(const std::vector<Path>& files, const std::vector<Path>& folders,
                              std::size_t& failedAt);
};

// From this many files and folders on, WindowsFileOps::flushBatch flushes
// their volume once instead of each of them (where the system can).
inline constexpr std::size_t kVolumeFlushFrom = 8;

// Called by moveChecked with (source, destination).
using MoveHook = std::function<void(const Path& source, const Path& destination)>;
// Test seam: called after each piece that readFile and copyFile read, and after
// each piece that hashFile hashes, with the path and the bytes read so far.
using ReadPieceHook = std::function<void(const Path& path, std::uint64_t done)>;

class WindowsFileOps : public FileOps {
public:
    WindowsFileOps();
    // An instance that may change only the inside of `root`.
    explicit WindowsFileOps(Path root);
    ~WindowsFileOps() override;

    // Called by moveChecked after all its checks, just before the rename.
    MoveHook beforeRenameHook;
    // Called by moveChecked before anything else.
    MoveHook moveStartHook;
    // When set, the changing operations refuse targets outside it.
    std::optional<Path> confinementRoot;
    // Empty in the program.
    ReadPieceHook readPieceHook;

    Status stat(const Path& path, FileInfo& info) override;
    Status readFile(const Path& path, std::uint64_t maxSize, Bytes& bytes) override;
    // The file opened by its name in the open folder instead of by its whole
    // path; anything but a regular file opened there is read by `path`, which
    // tells why (and leaves `opened` unknown).
    Status readFileAt(int folderFd, const char* name, const Path& path, std::uint64_t maxSize, Bytes& bytes,
                      OpenedFile* opened = nullptr) override;
    Status listFolder(const Path& folder, std::vector<DirEntry>& entries) override;
    Status hashFile(const Path& path, const std::atomic<bool>* cancel, Sha256Digest& digest,
                    std::uint64_t* size) override;
    Status writeNewFile(const Path& path, const void* data, std::size_t length) override;
    Status copyFile(const Path& source, const Path& destination, const std::atomic<bool>* cancel,
                    Sha256Digest* digest, std::uint64_t* size) override;
    Status copyFileTelling(const Path& source, const Path& destination, const std::atomic<bool>* cancel,
                           Sha256Digest* digest, std::uint64_t* size, const PieceProgress& progress) override;
    Status hashFileTelling(const Path& path, const std::atomic<bool>* cancel, Sha256Digest& digest,
                           std::uint64_t* size, const PieceProgress& progress) override;
    Status flushFile(const Path& path) override;
    Status moveFile(const Path& source, const Path& destination, bool replace) override;
    Status moveChecked(const Path& source, const Path& destination, bool replace,
                       const MoveCheck& check) override;  // moves.cpp
    Status deleteFile(const Path& path) override;
    Status createFolder(const Path& path) override;
    Status removeFolder(const Path& path) override;
    Status flushFolder(const Path& folder) override;
    Status sameVolume(const Path& path, const Path& other, bool& same) override;
    Status volumeInfo(const Path& path, VolumeInfo& info) override;
    Status freeSpace(const Path& path, std::uint64_t& bytes) override;
    Status checkExclusive(const Path& path) override;
    Status identity(const Path& path, FileIdentity& id) override;  // moves.cpp
    Status identityIfExists(const Path& path, FileIdentity& id, bool& exists) override;  // moves.cpp
    Status linkFile(const Path& source, const Path& destination) override;
    Status appendFile(const Path& path, const void* data, std::size_t length) override;
    Status flushFiles(const std::vector<Path>& paths, std::size_t& failedAt) override;
    // Each file's writes started and waited for (a failed one is reported for
    // its file), then one flush of each volume where the system has one, or
    // else each file and folder flushed by itself.
    Status flushBatch(const std::vector<Path>& files, const std::vector<Path>& folders,
                      std::size_t& failedAt) override;

    // Success without a confinement root; with one, the "fileops" value 2
    // (outsideRoot) unless the path lies strictly inside the root (compared
    // element by element, exactly) and safeJoin of the root and the rest accepts it.
    Status checkConfinement(std::int32_t op, const Path& path) const;
};

// Opens the path, or its nearest existing ancestor, without access rights
// (O_PATH; links on the way are followed). Failures carry `op` and the path.
Status openNearestExisting(std::int32_t op, const Path& path, platform::UniqueFd& fd, Path& opened);

// Closes a descriptor unless it is -1 and leaves -1 in its place.
void closeFileHandle(int& fd);

// The serial (f_fsid) of the volume that holds the path or its nearest
// existing ancestor. Failures carry operation code 13.
Status volumeSerialOf(const Path& path, std::uint64_t& serial);

// Creates the path and the folders above it that are missing, outermost first.
// `created` (when given) receives each folder right after it was created.
Status createFolders(FileOps& ops, const Path& path, std::vector<Path>* created = nullptr);

// Removes `folder`, whose entries `removed` the caller has just removed
// (files with deleteFile, folders with removeFolder). While the folder is
// refused as not empty and holds nothing but those names, the ones listed are
// removed again, in their order, and the folder tried again, for up to
// platform::kDeletedNamesWait (see there): a name that another handle kept
// after its deletion, or kept from deletion, goes meanwhile. A folder that
// holds anything else fails at once. The status of the last removal of the
// folder.
Status removeEmptiedFolder(FileOps& ops, const Path& folder, const std::vector<DirEntry>& removed);

// Windows FILETIME ticks of a POSIX time.
std::uint64_t fileTimeOf(std::int64_t seconds, std::int64_t nanoseconds);

// Orders names by their UTF-16 code units, as the Windows listing does
// (exact, case-sensitive; a prefix first).
bool lessUtf16(const std::string& a, const std::string& b);

}  // namespace fileops
