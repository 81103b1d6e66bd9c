/*
 * Carries out file operations through POSIX-like platform calls and reports many of their failures
 * as Windows error numbers inside a Status. The FileOps base supplies plain fall-backs built on
 * its own virtual calls, which WindowsFileOps replaces where an open descriptor or a batch does
 * better. Calls that change the disk pass checkConfinement first, then act. New files are created
 * exclusively and removed again when filling them fails; they are not flushed, so a caller that
 * needs them durable must flush afterwards. createFolders and removeEmptiedFolder work through
 * whichever FileOps they are given.
 */
#include "foundation/fileops.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <memory>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "foundation/helpers.h"
#include "platform/durable.h"
#include "platform/fileid.h"
#include "platform/folder_entries.h"
#include "platform/fs.h"
#include "platform/openfiles.h"
#include "platform/pathtext.h"
#include "platform/volumes.h"
#include "platform/winerror.h"

namespace fileops {
namespace {

using platform::UniqueFd;

Status fail(Op op, std::error_code ec, const Path& path, const Path& path2 = {}) {
    return Status(op, ec, path, path2);
}
// Takes the error from platform::lastError(), so it has to run directly after the failed call,
// before another call can replace that error.
Status failErrno(Op op, const Path& path, const Path& path2 = {}) {
    return Status(op, platform::lastError(), path, path2);
}
Status failWin(Op op, int win, const Path& path, const Path& path2 = {}) {
    return Status::fromWin32(op, win, path, path2);
}

// What a reader compares before and after it reads: a difference means that
// somebody wrote to the file meanwhile (the sharing violation of a reader that
// allows no writers).
struct Stamp {
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
};
// The two times catch a write that leaves the size as it was.
Stamp stampOf(const platform::FileStatus& st) { return {st.size, st.modifiedNs, st.changedNs}; }
bool unchanged(int fd, const Stamp& before) {
    platform::FileStatus st;
    // A status that cannot be read counts as a change: the reader then fails instead of handing
    // out bytes it cannot vouch for.
    if (platform::statFd(fd, st) != 0) return false;
    return st.size == before.size && st.modifiedNs == before.modifiedNs && st.changedNs == before.changedNs;
}

// The folder that holds a path and the path's last element. A path without a
// name ("a/") is an invalid name (123); a missing folder is 3.
std::error_code openParent(const Path& path, UniqueFd& dir, std::string& name) {
    name = path.filename().string();
    // "." and ".." name folders rather than an entry in one, so there would be nothing to create
    // or link under that name.
    if (name.empty() || name == "." || name == "..") return platform::winError(platform::kErrInvalidName);
    Path parent = path.parent_path();
    // A bare name such as "x.txt" has an empty parent, which means the current folder.
    if (parent.empty()) parent = ".";
    int err = 0;
    dir = platform::openPath(parent, platform::Open::pathOnly | platform::Open::folder, err);
    if (!dir) {
        if (err == ENOENT || err == ENOTDIR) return platform::winError(platform::kErrPathNotFound);
        return platform::errorFromErrno(err);
    }
    return {};
}

// Creates a new file for writing in an open folder; an existing name is 80,
// as a create-new open reports it.
std::error_code createNew(int dir, const std::string& name, UniqueFd& fd) {
    using platform::Open;
    int err = 0;
    // Exclusive creation makes the test for an existing name and the creation one step, so two
    // writers cannot both get the name. The mode 0666 is cut down by the process's umask.
    fd = platform::openAt(dir, name, Open::write | Open::create | Open::exclusive | Open::noFollow, err, 0666);
    if (!fd) {
        if (err == EEXIST) return platform::winError(platform::kErrFileExists);
        return platform::errorFromErrno(err);
    }
    return {};
}

// Asks for read-ahead on a regular file just opened to be read whole: a file
// read in one piece gains nothing from it.
void adviseReading(int fd, const platform::FileStatus& st) {
    if (st.size > kPieceSize) platform::adviseSequential(fd);
}

// Opens a file for reading: no link at its end, a regular file only (a folder
// is access denied, as a plain open of one reports it).
std::error_code openForRead(const Path& path, UniqueFd& fd, platform::FileStatus& st) {
    using platform::Open;
    int err = 0;
    // Without nonBlocking, opening a FIFO would wait for a writer; with it the open returns and
    // the isFile test below refuses the FIFO.
    fd = platform::openPath(path, Open::read | Open::noFollow | Open::nonBlocking, err);
    if (!fd) {
        // ENOENT does not tell a missing file from a missing folder. Opening the parent settles
        // it: if that fails, its error (3 for a missing folder) is returned, otherwise the error
        // for the file itself.
        if (err == ENOENT) {
            UniqueFd dir;
            std::string name;
            if (auto ec = openParent(path, dir, name)) return ec;
        }
        return platform::pathErrorFromErrno(err);
    }
    if (const int e = platform::statFd(fd.get(), st)) return platform::errorFromErrno(e);
    if (!st.isFile()) return platform::winError(platform::kErrAccessDenied);
    adviseReading(fd.get(), st);
    return {};
}

// Brings two spellings of a folder to one form for comparison: "/a/b/", "/a/./b" and "/a/b" all
// become "/a/b". The root "/" has no relative part and is kept as it is. Links are not resolved.
Path normalFolder(const Path& p) {
    std::error_code ec;
    Path abs = std::filesystem::absolute(p, ec);
    if (ec) abs = p;
    abs = abs.lexically_normal();
    if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
    return abs;
}

// Windows error numbers that mean "this path does not exist" to a lookup.
bool isMissingError(int win) {
    return win == platform::kErrFileNotFound || win == platform::kErrPathNotFound ||
           win == platform::kErrNotReady || win == platform::kErrInvalidName ||
           win == platform::kErrBadPathname;
}

}  // namespace

// ---------------------------------------------------------------------------

const char* slotName(Slot slot) {
    // There is no default case, so a compiler that checks enum switches can point at a slot added
    // without a name; a value outside the enum gives "?".
    switch (slot) {
        case Slot::stat: return "stat";
        case Slot::readFile: return "readFile";
        case Slot::listFolder: return "listFolder";
        case Slot::hashFile: return "hashFile";
        case Slot::writeNewFile: return "writeNewFile";
        case Slot::copyFile: return "copyFile";
        case Slot::flushFile: return "flushFile";
        case Slot::moveFile: return "moveFile";
        case Slot::moveChecked: return "moveChecked";
        case Slot::deleteFile: return "deleteFile";
        case Slot::createFolder: return "createFolder";
        case Slot::removeFolder: return "removeFolder";
        case Slot::flushFolder: return "flushFolder";
        case Slot::sameVolume: return "sameVolume";
        case Slot::volumeInfo: return "volumeInfo";
        case Slot::freeSpace: return "freeSpace";
        case Slot::checkExclusive: return "checkExclusive";
        case Slot::identity: return "identity";
        case Slot::linkFile: return "linkFile";
        case Slot::appendFile: return "appendFile";
    }
    return "?";
}

FileOps::~FileOps() = default;

// The base version drops the progress callback and does a plain copy; a class that can report
// pieces overrides it.
Status FileOps::copyFileTelling(const Path& source, const Path& destination, const std::atomic<bool>* cancel,
                                Sha256Digest* digest, std::uint64_t* size, const PieceProgress&) {
    return copyFile(source, destination, cancel, digest, size);
}

Status FileOps::hashFileTelling(const Path& path, const std::atomic<bool>* cancel, Sha256Digest& digest,
                                std::uint64_t* size, const PieceProgress&) {
    return hashFile(path, cancel, digest, size);
}

// Turns "not there" into success with `exists` false, so a caller need not pick the error apart.
// Just file-not-found and path-not-found in the Windows category count as absence; any other
// failure is passed on, and `exists` stays false then too.
Status FileOps::identityIfExists(const Path& path, FileIdentity& id, bool& exists) {
    exists = false;
    Status st = identity(path, id);
    if (!st && st.code.category() == platform::windowsCategory() &&
        (st.code.value() == platform::kErrFileNotFound || st.code.value() == platform::kErrPathNotFound))
        return Status::ok();
    if (!st) return st;
    exists = true;
    return Status::ok();
}

// The base version ignores the folder descriptor and the name and reads by path. Resetting
// `opened` keeps a caller from taking values of an earlier file for this one.
Status FileOps::readFileAt(int, const char*, const Path& path, std::uint64_t maxSize, Bytes& bytes, OpenedFile* opened) {
    if (opened) *opened = OpenedFile{};
    return readFile(path, maxSize, bytes);
}

Status FileOps::flushFiles(const std::vector<Path>& paths, std::size_t& failedAt) {
    // The caller's failedAt is the loop counter itself: at a failure it is the index of the bad
    // path, after success it equals paths.size().
    for (failedAt = 0; failedAt < paths.size(); ++failedAt)
        if (Status st = flushFile(paths[failedAt]); !st) return st;
    return Status::ok();
}

// Files are flushed before folders, so contents are on their way to the disk before the entries
// that name them. failedAt counts through both lists: with 3 files and 2 folders, a failure at the
// second folder gives 4 and success gives 5.
Status FileOps::flushBatch(const std::vector<Path>& files, const std::vector<Path>& folders, std::size_t& failedAt) {
    if (Status st = flushFiles(files, failedAt); !st) return st;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        failedAt = files.size() + i;
        if (Status st = flushFolder(folders[i]); !st) return st;
    }
    failedAt = files.size() + folders.size();
    return Status::ok();
}

// Counts in units of 100 ns since 1601. Second 0 with 250 ns gives 116444736000000002: the epoch
// difference times 10000000, plus 250 / 100 rounded down. A time before 1601 becomes 0, as the
// result is unsigned.
std::uint64_t fileTimeOf(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t kEpochDifference = 11644473600;  // 1601-01-01 to 1970-01-01
    const std::int64_t s = seconds + kEpochDifference;
    if (s < 0) return 0;
    return static_cast<std::uint64_t>(s) * 10000000ull + static_cast<std::uint64_t>(nanoseconds / 100);
}

namespace {

// Decodes one UTF-8 sequence at `i` into a key that orders as UTF-16 code units
// do: the BMP below the surrogates, then the supplementary planes (their
// surrogate pairs), then U+E000 to U+FFFF. A byte that starts no valid
// sequence stands for itself.
std::uint32_t utf16Key(const std::string& s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = b0;
    std::size_t len = 1;
    // The lead byte gives the length and the first bits of the code point. 0xC0, 0xC1 and 0xF5
    // upward start no valid sequence, so they keep length 1 and stand for themselves.
    if (b0 >= 0xC2 && b0 <= 0xDF) cp = b0 & 0x1F, len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) cp = b0 & 0x0F, len = 3;
    else if (b0 >= 0xF0 && b0 <= 0xF4) cp = b0 & 0x07, len = 4;
    if (len > 1) {
        // A sequence cut off by the end of the string is taken as a single byte, so the loop below
        // never reads past the end and `i` still moves on.
        if (i + len > s.size()) {
            len = 1, cp = b0;
        } else {
            for (std::size_t k = 1; k < len; ++k) {
                const auto b = static_cast<unsigned char>(s[i + k]);
                if ((b & 0xC0) != 0x80) {
                    len = 1, cp = b0;
                    break;
                }
                cp = (cp << 6) | (b & 0x3F);
            }
        }
    }
    i += len;
    // In UTF-16, U+1F600 starts with the unit D83D and so sorts before U+FF01. Adding 0x200000
    // turns U+FF01 into 0x20FF01, above the key 0x1F600 and above the largest code point,
    // 0x10FFFF.
    if (cp >= 0xE000 && cp <= 0xFFFF) return cp + 0x200000;
    return cp;
}

}  // namespace

bool lessUtf16(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const auto ka = utf16Key(a, i);
        const auto kb = utf16Key(b, j);
        if (ka != kb) return ka < kb;
    }
    // Reached when all compared keys were equal: the string that ended first is the lesser, so
    // "ab" comes before "abc". Two equal strings give false, which std::sort requires of its
    // comparison.
    return i >= a.size() && j < b.size();
}

void closeFileHandle(int& fd) {
    if (fd != -1) platform::closeFd(fd);
    // With the handle set to -1, a second call does nothing and cannot close a descriptor number
    // that has been given out again.
    fd = -1;
}

// Tries the path and then its parents one by one until an open succeeds: for "/a/b/c" where only
// "/a" exists, `opened` becomes "/a". This lets volume questions be asked about a file not yet
// created. On failure `fd` and `opened` are empty.
Status openNearestExisting(std::int32_t op, const Path& path, UniqueFd& fd, Path& opened) {
    fd.reset();
    opened.clear();
    std::error_code ec;
    Path p = path.empty() ? Path() : std::filesystem::absolute(path, ec);
    if (ec || p.empty()) return Status::fromWin32(op, platform::kErrBadPathname, path);
    p = p.lexically_normal();
    for (;;) {
        int err = 0;
        fd = platform::openPath(p, platform::Open::pathOnly, err);
        if (fd) {
            opened = p;
            return Status::ok();
        }
        int win = platform::winErrorFromErrno(err);
        // Treated as missing so that the walk goes on: for "/a/file/x" the next try is "/a/file",
        // which opens.
        if (err == ENOTDIR) win = platform::kErrPathNotFound;  // a file on the way
        // An error that does not mean "missing" ends the walk. Going on to the parent would answer
        // for an ancestor although the path itself may exist on another volume.
        if (win == 0 || !isMissingError(win)) return Status(op, platform::errorFromErrno(err), path);
        // The parent of "/a/b/" is "/a/b", the same folder again, so a path with a trailing
        // separator takes two steps to reach "/a".
        Path parent = p.has_relative_path() && p.filename().empty() ? p.parent_path().parent_path() : p.parent_path();
        // The parent of "/" is "/" itself; without this test the loop would not end there.
        if (parent.empty() || parent == p) return Status::fromWin32(op, win, path);
        p = parent;
    }
}

// The volume of a path, or of its nearest existing ancestor, as
// openNearestExisting finds it, read with one status call per path tried when
// that volume is pinned (platform::VolumePin): its serial comes from the pin,
// its mount from the call. False, with nothing read, for any other volume and
// for any failure other than a missing path; the caller then reads the volume
// through a descriptor.
namespace {
bool pinnedVolumeOf(const Path& path, std::uint64_t& serial, std::uint64_t& mount) {
    std::error_code ec;
    Path p = path.empty() ? Path() : std::filesystem::absolute(path, ec);
    if (ec || p.empty()) return false;
    p = p.lexically_normal();
    for (;;) {
        std::uint64_t device = 0, mountId = 0;
        bool mountKnown = false;
        // The steps upward match those of openNearestExisting and must stay so: sameVolume may
        // answer for one path from here and for the other through a descriptor, and compares the
        // two results.
        const int err = platform::volumeAndMountOfPath(p, device, mountId, mountKnown);
        if (err == 0) {
            // The serial alone cannot tell two mounts of one file system apart, so an unknown
            // mount sends the caller to the descriptor.
            if (!mountKnown) return false;
            if (!platform::pinnedVolumeSerial(device, serial)) return false;
            mount = mountId;
            return true;
        }
        int win = platform::winErrorFromErrno(err);
        if (err == ENOTDIR) win = platform::kErrPathNotFound;  // a file on the way
        if (win == 0 || !isMissingError(win)) return false;
        Path parent = p.has_relative_path() && p.filename().empty() ? p.parent_path().parent_path() : p.parent_path();
        if (parent.empty() || parent == p) return false;
        p = parent;
    }
}
}  // namespace

Status volumeSerialOf(const Path& path, std::uint64_t& serial) {
    // `serial` is written again only after success, so a failure leaves 0 and not a half-read
    // value.
    serial = 0;
    UniqueFd fd;
    Path opened;
    Status st = openNearestExisting(static_cast<std::int32_t>(Op::sameVolume), path, fd, opened);
    if (!st) return st;
    // f_fsid of the volume: it survives a restart, unlike st_dev.
    std::uint64_t value = 0;
    if (auto ec = platform::volumeSerialOfFd(fd.get(), value)) return fail(Op::sameVolume, ec, path);
    serial = value;
    return Status::ok();
}

namespace {

bool isNotEmpty(const Status& st) {
    return !st && st.code.category() == platform::windowsCategory() && st.code.value() == platform::kErrDirNotEmpty;
}

}  // namespace

// Retries the removal while names from `removed` still show up in the folder. Each round sleeps 20
// ms, lists the folder, deletes again those names that are still listed and tries the folder once
// more, until platform::kDeletedNamesWait has passed. The status returned is that of the last
// attempt on the folder itself.
Status removeEmptiedFolder(FileOps& ops, const Path& folder, const std::vector<DirEntry>& removed) {
    Status status = ops.removeFolder(folder);
    // Waiting helps just when the folder is not empty and the caller has named entries it removed.
    // Success or another kind of error goes back at once.
    if (!isNotEmpty(status) || removed.empty()) return status;
    std::set<std::string> ours;
    for (const DirEntry& e : removed) ours.insert(e.name);
    const auto giveUp = std::chrono::steady_clock::now() + platform::kDeletedNamesWait;
    while (std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<DirEntry> left;
        // A listing that fails cannot show whose names are left, so the loop stops and the earlier
        // "not empty" status is returned.
        if (!ops.listFolder(folder, left)) break;
        std::set<std::string> listed;
        for (const DirEntry& e : left) {
            if (!ours.count(e.name)) return status;  // something else is in it: no wait makes it go
            listed.insert(e.name);
        }
        for (const DirEntry& e : removed) {
            if (!listed.count(e.name)) continue;
            // The result is dropped on purpose: the name may vanish between the listing and this
            // call, and the removal of the folder below decides.
            const Path path = folder / platform::pathFromUtf8(e.name);
            (void)(e.isFolder ? ops.removeFolder(path) : ops.deleteFile(path));
        }
        status = ops.removeFolder(folder);
        // Ends on success and also on a new kind of error, which another round is not expected to
        // cure.
        if (!isNotEmpty(status)) break;
    }
    return status;
}

// Works in two passes: up from the target to the first existing folder, noting what is missing,
// then down again creating it. With only "/a" there, "/a/b/c" notes "/a/b/c" and "/a/b" and
// creates them in reverse. If a creation fails, earlier folders stay, and `created` lists them
// outermost first so that the caller can undo them.
Status createFolders(FileOps& ops, const Path& path, std::vector<Path>* created) {
    if (created) created->clear();
    const Path target = path.lexically_normal();
    std::vector<Path> missing;  // innermost first
    Path p = target;
    for (;;) {
        FileInfo info;
        Status st = ops.stat(p, info);
        if (!st) return st;
        if (!info.exists) {
            missing.push_back(p);
            Path parent = p;
            // The path without its last element and the separators before it.
            if (parent.has_relative_path() && parent.filename().empty()) parent = parent.parent_path();
            parent = parent.parent_path();
            // Reached for a relative path whose first element is missing as well as at a root that
            // does not exist. Nothing has been created at this point.
            if (parent.empty() || parent == p) return Status::fromWin32(Op::createFolder, platform::kErrPathNotFound, path);
            p = parent;
            continue;
        }
        // A file stands where a folder is needed. For "/a/file/x", WindowsFileOps::stat reports
        // the target as absent, so the walk arrives at "/a/file" and names that path in the error.
        if (!info.isFolder) return Status::fromWin32(Op::createFolder, platform::kErrDirectory, p);
        break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        Status st = ops.createFolder(*it);
        if (!st) return st;
        if (created) created->push_back(*it);
    }
    return Status::ok();
}

// ---------------------------------------------------------------------------

WindowsFileOps::WindowsFileOps() = default;
WindowsFileOps::WindowsFileOps(Path root) : confinementRoot(std::move(root)) {}
WindowsFileOps::~WindowsFileOps() = default;

// Allows a path that lies strictly below confinementRoot; without a root everything is allowed.
// Both paths are made absolute and normal first, so with root "/g" the path "/g/../x" is judged as
// "/x" and refused. Whole elements are compared, so "/gx/a" is not taken to be inside "/g". The
// refusal carries the caller's `op`.
Status WindowsFileOps::checkConfinement(std::int32_t op, const Path& path) const {
    if (!confinementRoot) return Status::ok();
    const auto refuse = [&] { return Status(op, makeErrorCode(Errc::outsideRoot), path); };
    if (path.empty()) return refuse();
    std::error_code ec;
    Path abs = std::filesystem::absolute(path, ec);
    if (ec || abs.empty()) return refuse();
    abs = abs.lexically_normal();
    Path root = std::filesystem::absolute(*confinementRoot, ec);
    if (ec || root.empty()) return refuse();
    root = root.lexically_normal();
    // Element by element, exactly: on a case-sensitive file system a root
    // spelled in other letters is another folder.
    auto p = abs.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        // A root written with a trailing separator ends in an empty element, which has no
        // counterpart in the path and must not count as a difference.
        if (r->empty()) continue;
        if (p == abs.end() || *p != *r) return refuse();
        ++p;
    }
    Path rest;
    for (; p != abs.end(); ++p)
        if (!p->empty()) rest /= *p;
    // Nothing left over means the path is the root itself, which may not be deleted, moved or
    // replaced. Folder flushes make their own exception for the root before they call this
    // function.
    if (rest.empty()) return refuse();
    // The part below the root must also pass safeJoin, the same helper's rules for relative names,
    // before the path is accepted.
    if (!safeJoin(root, rest.generic_string())) return refuse();
    return Status::ok();
}

namespace {
// The FILETIME of a time in nanoseconds since 1970 (whole seconds rounded down).
std::uint64_t fileTimeOfNs(std::int64_t ns) {
    std::int64_t seconds = ns / 1000000000, rest = ns % 1000000000;
    // Division rounds toward zero, so -1 ns gives 0 seconds and a rest of -1; this turns it into
    // second -1 and 999999999 ns, as fileTimeOf takes a rest that is not negative.
    if (rest < 0) rest += 1000000000, --seconds;
    return fileTimeOf(seconds, rest);
}
}  // namespace

// An absent path is a success with `exists` false, also when a file stands where a folder should
// be on the way. Callers such as createFolders rely on telling absence from a real failure.
Status WindowsFileOps::stat(const Path& path, FileInfo& info) {
    info = FileInfo{};
    platform::FileStatus st;
    if (const int err = platform::statPath(path, st, platform::Follow::no)) {
        if (err == ENOENT || err == ENOTDIR) return Status::ok();
        return fail(Op::stat, platform::errorFromErrno(err), path);
    }
    info.exists = true;
    info.isFolder = st.isFolder();
    if (st.isLink()) {
        // A link to a folder is what Windows shows as a reparse point with the
        // folder attribute: a folder, never a file to read or hash.
        platform::FileStatus target;
        // When the target cannot be looked up, as with a dangling link, the entry still exists and
        // counts as no folder. The size and time below are then those of the link itself.
        if (platform::statPath(path, target, platform::Follow::yes) == 0 && target.isFolder()) info.isFolder = true;
    }
    info.size = info.isFolder ? 0 : st.size;
    info.lastWriteTime = fileTimeOfNs(st.modifiedNs);
    return Status::ok();
}

namespace {

// The rest of readFile once the file is open (`st` its status at the open).
Status readOpenedFile(int fd, const platform::FileStatus& st, const Path& path, std::uint64_t maxSize, Bytes& bytes,
                      const ReadPieceHook& hook) {
    // Tested before the buffer is made, so a file over the caller's limit costs no memory. A size
    // of exactly maxSize is read.
    if (st.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) || st.size > maxSize)
        return failWin(Op::readFile, platform::kErrFileTooLarge, path);
    const Stamp before = stampOf(st);
    const auto size = static_cast<std::size_t>(st.size);
    Bytes buffer;
    // The size comes from the file and maxSize may be large, so running out of memory is reported
    // as a Status and does not leave as an exception.
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        return failWin(Op::readFile, platform::kErrNotEnoughMemory, path);
    }
    std::size_t done = 0;
    while (done < size) {
        const std::size_t want = std::min(kPieceSize, size - done);
        const std::int64_t n = platform::readSome(fd, buffer.data() + done, want);
        if (n < 0) return failErrno(Op::readFile, path);
        // The end came before the size noted at the open, so the file was cut short meanwhile; the
        // test after the loop turns this into an end-of-file error.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        if (hook) hook(path, done);
    }
    if (done < size) return failWin(Op::readFile, platform::kErrHandleEof, path);
    // Has to follow the last read: compared any earlier, a write during the remaining reads would
    // go unnoticed.
    if (!unchanged(fd, before)) return failWin(Op::readFile, platform::kErrSharingViolation, path);
    // The caller's buffer is filled only now. Both callers cleared it first, so any failure leaves
    // it empty instead of partly filled.
    bytes = std::move(buffer);
    return Status::ok();
}

}  // namespace

Status WindowsFileOps::readFile(const Path& path, std::uint64_t maxSize, Bytes& bytes) {
    bytes.clear();
    UniqueFd fd;
    platform::FileStatus st;
    if (auto ec = openForRead(path, fd, st)) return fail(Op::readFile, ec, path);
    return readOpenedFile(fd.get(), st, path, maxSize, bytes, readPieceHook);
}

Status WindowsFileOps::readFileAt(int folderFd, const char* name, const Path& path, std::uint64_t maxSize,
                                  Bytes& bytes, OpenedFile* opened) {
    bytes.clear();
    if (opened) *opened = OpenedFile{};
    using platform::Open;
    int err = 0;
    UniqueFd fd = platform::openAt(folderFd, name, Open::read | Open::noFollow | Open::nonBlocking, err);
    // The status comes from the descriptor, so a name that is replaced after the open cannot
    // change which file is described and read.
    platform::FileStatus st;
    // Anything but a regular file opened is read by its path, which tells why.
    if (!fd || platform::statFd(fd.get(), st) != 0 || !st.isFile()) return readFile(path, maxSize, bytes);
    // Recorded before the content is read, and it stays filled if the read then fails. On the
    // fall-back by path above it remains reset.
    if (opened) {
        opened->known = true;
        opened->device = st.device;
        opened->inode = st.inode;
        opened->size = st.size;
        opened->modified = st.modifiedNs;
        opened->changed = st.changedNs;
    }
    adviseReading(fd.get(), st);
    return readOpenedFile(fd.get(), st, path, maxSize, bytes, readPieceHook);
}

Status WindowsFileOps::listFolder(const Path& folder, std::vector<DirEntry>& entries) {
    entries.clear();
    // An empty path lists the current folder, while errors still carry the path as the caller gave
    // it.
    const Path where = folder.empty() ? Path(".") : folder;
    using platform::Open;
    int err = 0;
    const UniqueFd fd = platform::openPath(where, Open::read | Open::folder | Open::nonBlocking, err);
    if (!fd) {
        if (err == ENOENT) return failWin(Op::listFolder, platform::kErrPathNotFound, folder);
        return fail(Op::listFolder, platform::errorFromErrno(err), folder);
    }
    std::vector<DirEntry> found;
    int statErr = 0;
    const int readErr = platform::forEachFolderEntry(fd.get(), [&](std::string_view entryName, platform::FileType) {
        // The callback has no way to end the enumeration, so after the first real error the
        // remaining entries are passed over and that error is reported below.
        if (statErr != 0) return;
        const std::string name(entryName);
        platform::FileStatus st;
        if (const int e = platform::statAt(fd.get(), name, st, platform::Follow::no)) {
            if (e != ENOENT) statErr = e;  // ENOENT: removed since it was listed
            return;
        }
        DirEntry entry;
        entry.name = name;
        // The status does not follow links, so a link to a folder is listed as no folder here,
        // whereas stat above reports it as one.
        entry.isFolder = st.isFolder();
        entry.size = entry.isFolder ? 0 : st.size;
        found.push_back(std::move(entry));
    });
    if (statErr != 0) return fail(Op::listFolder, platform::errorFromErrno(statErr), folder);
    if (readErr != 0) return fail(Op::listFolder, platform::errorFromErrno(readErr), folder);
    // A folder is read in no promised order; sorting gives callers the same sequence each time.
    // The list is handed over only after complete success, so a failure leaves `entries` empty.
    std::sort(found.begin(), found.end(), [](const DirEntry& a, const DirEntry& b) { return lessUtf16(a.name, b.name); });
    entries = std::move(found);
    return Status::ok();
}

Status WindowsFileOps::hashFile(const Path& path, const std::atomic<bool>* cancel, Sha256Digest& digest,
                                std::uint64_t* size) {
    // The qualified name switches off virtual dispatch: a derived class that overrides
    // hashFileTelling is not entered from here, so an override that calls back to hashFile cannot
    // loop.
    return WindowsFileOps::hashFileTelling(path, cancel, digest, size, {});
}

Status WindowsFileOps::hashFileTelling(const Path& path, const std::atomic<bool>* cancel, Sha256Digest& digest,
                                       std::uint64_t* size, const PieceProgress& progress) {
    if (size) *size = 0;
    HashHooks hooks;
    hooks.cancel = cancel;
    // The hook is installed only when somebody listens. It holds references to this call's
    // arguments, so it must not be kept beyond the call.
    if (readPieceHook || progress) {
        hooks.progress = [this, &path, &progress](std::uint64_t done, std::uint64_t) {
            if (readPieceHook) readPieceHook(path, done);
            if (progress) progress(done);
        };
    }
    // Hashing goes into a local, so the caller's digest is unchanged after a failure or a
    // cancellation.
    Sha256Digest result{};
    std::error_code ec;
    if (!sha256File(path, result, ec, size, hooks)) return fail(Op::hashFile, ec, path);
    digest = result;
    return Status::ok();
}

// Creates the file and writes it in one go, and fails if the name exists. Success means that the
// system took the bytes, not that they are on the disk; flushFile or flushBatch sees to that.
Status WindowsFileOps::writeNewFile(const Path& path, const void* data, std::size_t length) {
    if (Status st = checkConfinement(static_cast<std::int32_t>(Op::writeNewFile), path); !st) return st;
    // Null is accepted with length 0, which creates an empty file.
    if (length > 0 && data == nullptr) return failWin(Op::writeNewFile, platform::kErrInvalidParameter, path);
    UniqueFd dir;
    std::string name;
    if (auto ec = openParent(path, dir, name)) return fail(Op::writeNewFile, ec, path);
    UniqueFd fd;
    if (auto ec = createNew(dir.get(), name, fd)) return fail(Op::writeNewFile, ec, path);
    if (auto ec = platform::writeAll(fd.get(), data, length)) {
        fd.reset();
        // Removal goes through the folder descriptor, so it reaches the folder the file was
        // created in even if that folder's path has been renamed meanwhile.
        platform::removeFileAt(dir.get(), name);
        return fail(Op::writeNewFile, ec, path);
    }
    fd.reset();
    return Status::ok();
}

Status WindowsFileOps::copyFile(const Path& source, const Path& destination, const std::atomic<bool>* cancel,
                                Sha256Digest* digest, std::uint64_t* size) {
    return WindowsFileOps::copyFileTelling(source, destination, cancel, digest, size, {});
}

// Copies and hashes in one pass, so the digest is that of the bytes handed to the destination and
// the source is read once. The source, hasher and buffer are made ready before the destination is
// created; a failure up to there leaves nothing to clean up.
Status WindowsFileOps::copyFileTelling(const Path& source, const Path& destination, const std::atomic<bool>* cancel,
                                       Sha256Digest* digest, std::uint64_t* size, const PieceProgress& progress) {
    if (size) *size = 0;
    if (Status st = checkConfinement(static_cast<std::int32_t>(Op::copyFile), destination); !st) {
        // The check knows only the destination; a failed copy names both paths, source first.
        st.path = source;
        st.path2 = destination;
        return st;
    }
    // 1. The source.
    UniqueFd src;
    platform::FileStatus sst;
    if (auto ec = openForRead(source, src, sst)) return fail(Op::copyFile, ec, source, destination);
    const Stamp before = stampOf(sst);
    const auto expected = sst.size;
    // 2. The hasher.
    Sha256Hasher hasher;
    if (!hasher.update(nullptr, 0))  // no hash object, or a failed one
        return fail(Op::copyFile, std::make_error_code(std::errc::not_supported), source, destination);
    // 3. The buffer.
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kPieceSize]);
    if (!buffer) return failWin(Op::copyFile, platform::kErrNotEnoughMemory, source, destination);
    // 4. The destination.
    UniqueFd dir;
    std::string name;
    if (auto ec = openParent(destination, dir, name)) return fail(Op::copyFile, ec, source, destination);
    UniqueFd dst;
    if (auto ec = createNew(dir.get(), name, dst)) return fail(Op::copyFile, ec, source, destination);
    // From here on, a failure must leave through this function, or a partial file would keep the
    // destination's name and block the next attempt with "file exists".
    const auto failAfterCreate = [&](std::error_code ec) {
        dst.reset();
        platform::removeFileAt(dir.get(), name);
        return fail(Op::copyFile, ec, source, destination);
    };
    // 5. Copy and hash in one pass.
    std::uint64_t copied = 0;
    for (;;) {
        // Looked at once before each piece, also for an empty file, so a cancellation waits for at
        // most the piece in hand.
        if (cancel && cancel->load()) return failAfterCreate(std::make_error_code(std::errc::operation_canceled));
        const std::int64_t n = platform::readSome(src.get(), buffer.get(), kPieceSize);
        if (n < 0) return failAfterCreate(platform::lastError());
        // Reads to the real end and not merely to `expected`, so a source that has grown shows up
        // as a different count below.
        if (n == 0) break;
        if (!hasher.update(buffer.get(), static_cast<std::size_t>(n)))
            return failAfterCreate(std::make_error_code(std::errc::io_error));
        if (auto ec = platform::writeAll(dst.get(), buffer.get(), static_cast<std::size_t>(n))) return failAfterCreate(ec);
        copied += static_cast<std::uint64_t>(n);
        if (readPieceHook) readPieceHook(source, copied);
        if (progress) progress(copied);
    }
    // 6. The whole file, unchanged, and its time.
    if (copied != expected) return failAfterCreate(platform::winError(platform::kErrHandleEof));
    if (!unchanged(src.get(), before)) return failAfterCreate(platform::winError(platform::kErrSharingViolation));
    Sha256Digest result{};
    if (!hasher.finish(result)) return failAfterCreate(std::make_error_code(std::errc::io_error));
    // Set after the last write, since a write would put the current time there again. The
    // destination thus keeps the source's modification time.
    if (const int err = platform::setModifiedTime(dst.get(), sst.modifiedNs))
        return failAfterCreate(platform::errorFromErrno(err));
    // 7. Done; the destination is not flushed.
    if (digest) *digest = result;
    if (size) *size = copied;
    return Status::ok();
}

Status WindowsFileOps::flushFile(const Path& path) {
    if (Status st = checkConfinement(static_cast<std::int32_t>(Op::flushFile), path); !st) return st;
    using platform::Open;
    int err = 0;
    // Opened for writing, so a file the user may not write fails here. The nonBlocking flag keeps
    // a FIFO without a reader from holding up the open.
    UniqueFd fd = platform::openPath(path, Open::write | Open::noFollow | Open::nonBlocking, err);
    if (!fd) return fail(Op::flushFile, platform::errorFromErrno(err), path);
    if (auto ec = platform::fsyncFd(fd.get())) return fail(Op::flushFile, ec, path);
    return Status::ok();
}

// Adds to a file that must already exist, as no create flag is given. Unlike writeNewFile it takes
// nothing back: after a failed write, part of the data may remain at the end. Failures carry
// Op::writeNewFile.
Status WindowsFileOps::appendFile(const Path& path, const void* data, std::size_t length) {
    if (Status st = checkConfinement(static_cast<std::int32_t>(Op::writeNewFile), path); !st) return st;
    if (length > 0 && data == nullptr) return failWin(Op::writeNewFile, platform::kErrInvalidParameter, path);
    using platform::Open;
    int err = 0;
    // Append mode makes the system place each write at the current end, whatever the file's length
    // was when it was opened.
    UniqueFd fd = platform::openPath(path, Open::write | Open::append | Open::noFollow | Open::nonBlocking, err);
    if (!fd) return fail(Op::writeNewFile, platform::errorFromErrno(err), path);
    platform::FileStatus st;
    if (platform::statFd(fd.get(), st) != 0 || !st.isFile())
        return failWin(Op::writeNewFile, platform::kErrAccessDenied, path);
    if (auto ec = platform::writeAll(fd.get(), data, length)) return fail(Op::writeNewFile, ec, path);
    return Status::ok();
}

Status WindowsFileOps::flushFiles(const std::vector<Path>& paths, std::size_t& failedAt) {
    return flushBatch(paths, {}, failedAt);
}

Status WindowsFileOps::flushBatch(const std::vector<Path>& files, const std::vector<Path>& folders,
                                  std::size_t& failedAt) {
    using platform::Open;
    // Works in stages over one numbering, files first and then folders: open all and start the
    // files' writes, wait for each file, then flush by volume or one by one. failedAt is the
    // counter of each stage, so an early return leaves it at the path that failed.
    const std::size_t count = files.size() + folders.size();
    const auto pathAt = [&](std::size_t i) -> const Path& {
        return i < files.size() ? files[i] : folders[i - files.size()];
    };
    const auto opAt = [&](std::size_t i) { return i < files.size() ? Op::flushFile : Op::flushFolder; };
    // Every file's writes are started before any is waited for: the disk
    // takes the batch at once.
    std::vector<UniqueFd> fds;
    // Position i holds the descriptor of pathAt(i), and all stay open to the end. A batch
    // therefore needs as many free descriptors as it has paths.
    fds.reserve(count);
    for (failedAt = 0; failedAt < count; ++failedAt) {
        const Path& path = pathAt(failedAt);
        const bool file = failedAt < files.size();
        int err = 0;
        UniqueFd fd;
        if (file) {
            if (Status st = checkConfinement(static_cast<std::int32_t>(Op::flushFile), path); !st) return st;
            fd = platform::openPath(path, Open::write | Open::noFollow | Open::nonBlocking, err);
        } else {
            // checkConfinement refuses the root itself, but its entries change when files directly
            // in it are created or moved, so flushing it has to be allowed.
            if (!confinementRoot || normalFolder(path) != normalFolder(*confinementRoot)) {
                if (Status st = checkConfinement(static_cast<std::int32_t>(Op::flushFolder), path); !st) return st;
            }
            fd = platform::openPath(path, Open::read | Open::folder | Open::nonBlocking, err);
        }
        if (!fd) return fail(opAt(failedAt), platform::errorFromErrno(err), path);
        if (file) {
            if (auto ec = platform::startWriteback(fd.get())) return fail(Op::flushFile, ec, path);
        }
        fds.push_back(std::move(fd));
    }
    // Each file's data on the disk, a failed write told for its own file.
    for (failedAt = 0; failedAt < files.size(); ++failedAt)
        if (auto ec = platform::waitWriteback(fds[failedAt].get())) return fail(Op::flushFile, ec, files[failedAt]);
    // Then one flush of each volume: it commits the files' allocations and
    // the folders' entries together and flushes the disk once, where a flush
    // of each would flush it once per file.
    // A few are flushed each by itself: the volume's flush would also wait
    // for whatever else is being written to it.
    std::vector<std::uint64_t> volumes;
    // From kVolumeFlushFrom paths on, whole volumes are flushed; fewer paths go straight to the
    // separate flushes below.
    bool flushed = count >= kVolumeFlushFrom;
    for (failedAt = 0; failedAt < count && flushed; ++failedAt) {
        platform::FileStatus st;
        const bool known = platform::statFd(fds[failedAt].get(), st) == 0;
        // For devices 1, 1, 2, 1, 2 only the paths at 0 and 2 cause a flush. A path whose device
        // cannot be read is not skipped, which at worst flushes a volume twice.
        if (known && std::find(volumes.begin(), volumes.end(), st.device) != volumes.end()) continue;
        if (auto ec = platform::flushVolume(fds[failedAt].get(), flushed))
            return fail(opAt(failedAt), ec, pathAt(failedAt));
        if (known) volumes.push_back(st.device);
    }
    if (!flushed) {
        // Also reached when flushVolume cleared `flushed`. It then covers all paths again,
        // including those of volumes already done, so the outcome does not depend on where the
        // loop above stopped.
        for (failedAt = 0; failedAt < count; ++failedAt)
            if (auto ec = platform::fsyncFd(fds[failedAt].get())) return fail(opAt(failedAt), ec, pathAt(failedAt));
    }
    failedAt = count;
    return Status::ok();
}

Status WindowsFileOps::moveFile(const Path& source, const Path& destination, bool replace) {
    constexpr auto op = static_cast<std::int32_t>(Op::moveFile);
    // Both ends are checked, since a move takes the entry away from the source's folder as well.
    for (const Path* p : {&source, &destination}) {
        if (Status st = checkConfinement(op, *p); !st) {
            st.path = source;
            st.path2 = destination;
            return st;
        }
    }
    bool same = false;
    // Only the code is taken over: the failure is to be told as one of the move with both paths,
    // not as one of a volume lookup.
    if (Status st = sameVolume(source, destination, same); !st) return Status(op, st.code, source, destination);
    // There is no fall-back to copy and delete; a caller that wants to cross volumes has to do
    // that itself.
    if (!same) return failWin(Op::moveFile, platform::kErrNotSameDevice, source, destination);
    if (auto ec = platform::renameAt(platform::currentFolder, source.string(), platform::currentFolder,
                                     destination.string(), replace ? platform::Replace::yes : platform::Replace::no)) {
        // A file on the way is "path not found", as for any call by path.
        if (ec == platform::errorFromErrno(ENOTDIR)) ec = platform::pathErrorFromErrno(ENOTDIR);
        return fail(Op::moveFile, ec, source, destination);
    }
    return Status::ok();
}

// Gives the file a second name without copying it, so a later write in place through either name
// shows under both. Only the destination is confined; the source may lie outside the root.
// Failures carry Op::copyFile, as this stands in for a copy.
Status WindowsFileOps::linkFile(const Path& source, const Path& destination) {
    if (Status st = checkConfinement(static_cast<std::int32_t>(Op::copyFile), destination); !st) {
        st.path = source;
        st.path2 = destination;
        return st;
    }
    UniqueFd sourceDir;
    std::string sourceName;
    if (auto ec = openParent(source, sourceDir, sourceName)) return fail(Op::copyFile, ec, source, destination);
    platform::FileStatus st;
    if (const int err = platform::statAt(sourceDir.get(), sourceName, st, platform::Follow::no))
        return fail(Op::copyFile, platform::pathErrorFromErrno(err), source, destination);
    // The status above does not follow links, so a link at the source's name is refused here along
    // with folders and devices.
    if (!st.isFile()) return failWin(Op::copyFile, platform::kErrAccessDenied, source, destination);
    UniqueFd destinationDir;
    std::string destinationName;
    if (auto ec = openParent(destination, destinationDir, destinationName))
        return fail(Op::copyFile, ec, source, destination);
    // Flags 0: a link put at the source's name meanwhile is linked as a link,
    // which no reader of the new name follows.
    if (const int err = platform::hardLinkAt(sourceDir.get(), sourceName, destinationDir.get(), destinationName)) {
        if (err == EEXIST) return failWin(Op::copyFile, platform::kErrFileExists, source, destination);
        if (err == EXDEV) return failWin(Op::copyFile, platform::kErrNotSameDevice, source, destination);
        return fail(Op::copyFile, platform::pathErrorFromErrno(err), source, destination);
    }
    return Status::ok();
}

Status WindowsFileOps::deleteFile(const Path& path) {
    if (Status st = checkConfinement(static_cast<std::int32_t>(Op::deleteFile), path); !st) return st;
    // Here a file standing in the way of the path is reported by the path rules, unlike the plain
    // errno translation that removeFolder uses.
    if (const int err = platform::removeFile(path)) return fail(Op::deleteFile, platform::pathErrorFromErrno(err), path);
    return Status::ok();
}

// Makes the last element only; a missing parent is error 3, and createFolders is there for whole
// chains. The mode 0777 is cut down by the umask.
Status WindowsFileOps::createFolder(const Path& path) {
    if (Status st = checkConfinement(static_cast<std::int32_t>(Op::createFolder), path); !st) return st;
    if (const int err = platform::makeFolder(path, 0777)) {
        if (err == ENOENT) return failWin(Op::createFolder, platform::kErrPathNotFound, path);
        return fail(Op::createFolder, platform::errorFromErrno(err), path);
    }
    return Status::ok();
}

// Takes away an empty folder only. The "not empty" error from here is what removeEmptiedFolder
// looks for before it waits and tries again.
Status WindowsFileOps::removeFolder(const Path& path) {
    if (Status st = checkConfinement(static_cast<std::int32_t>(Op::removeFolder), path); !st) return st;
    if (const int err = platform::removeFolder(path))
        return fail(Op::removeFolder, platform::errorFromErrno(err), path);
    return Status::ok();
}

Status WindowsFileOps::flushFolder(const Path& folder) {
    // The root itself is let through, as in flushBatch; any other folder must lie below it.
    if (!confinementRoot || normalFolder(folder) != normalFolder(*confinementRoot)) {
        if (Status st = checkConfinement(static_cast<std::int32_t>(Op::flushFolder), folder); !st) return st;
    }
    // Anything but a folder fails the open with ENOTDIR, which is the
    // "directory name is invalid" error of a flush of a file.
    using platform::Open;
    int err = 0;
    UniqueFd fd = platform::openPath(folder, Open::read | Open::folder | Open::nonBlocking, err);
    if (!fd) return fail(Op::flushFolder, platform::errorFromErrno(err), folder);
    if (auto ec = platform::fsyncFd(fd.get())) return fail(Op::flushFolder, ec, folder);
    return Status::ok();
}

// Either path may be one that does not exist yet: the answer is then that of its nearest existing
// ancestor, where the file would be created. `same` is false after any failure.
Status WindowsFileOps::sameVolume(const Path& path, const Path& other, bool& same) {
    same = false;
    // One file system (f_fsid) on one mount: a bind mount of the same file
    // system is another volume to a rename, which fails between the two.
    std::uint64_t serial[2] = {}, mount[2] = {};
    const Path* paths[2] = {&path, &other};
    for (int i = 0; i < 2; ++i) {
        // The quick way needs no descriptor. When it declines, the two slots are filled from a
        // descriptor instead, so one path may take each way.
        if (pinnedVolumeOf(*paths[i], serial[i], mount[i])) continue;
        UniqueFd fd;
        Path opened;
        Status st = openNearestExisting(static_cast<std::int32_t>(Op::sameVolume), *paths[i], fd, opened);
        if (!st) return st;
        if (auto ec = platform::volumeSerialOfFd(fd.get(), serial[i])) return fail(Op::sameVolume, ec, *paths[i]);
        if (auto ec = platform::mountIdOfFd(fd.get(), mount[i])) return fail(Op::sameVolume, ec, *paths[i]);
    }
    same = serial[0] == serial[1] && mount[0] == mount[1];
    return Status::ok();
}

// Reads the mount through a descriptor of the path or its nearest existing ancestor, so a planned
// destination can be asked about before it exists.
Status WindowsFileOps::volumeInfo(const Path& path, VolumeInfo& info) {
    info = VolumeInfo{};
    UniqueFd fd;
    Path opened;
    if (Status st = openNearestExisting(static_cast<std::int32_t>(Op::volumeInfo), path, fd, opened); !st) return st;
    platform::MountEntry mount;
    if (auto ec = platform::mountOfFd(fd.get(), mount)) return fail(Op::volumeInfo, ec, path);
    info.fileSystem = platform::windowsFileSystemName(mount.fsType);
    info.driveKind = static_cast<std::int32_t>(platform::driveKindOf(mount));
    std::uint64_t cluster = 0;
    bool readOnly = false;
    // A geometry that cannot be read does not fail the call: clusterSize keeps its initial value
    // and the other fields are still given.
    if (!platform::volumeGeometryOfMount(fd.get(), mount, cluster, readOnly)) info.clusterSize = cluster;
    // Either source is enough, as a writable file system can be mounted read-only.
    info.readOnly = readOnly || mount.readOnly;
    return Status::ok();
}

// Answers for the nearest existing ancestor when the path is missing, so room can be checked
// before a folder is made. `bytes` is 0 after a failure, so the status must be looked at before 0
// is taken for a full disk.
Status WindowsFileOps::freeSpace(const Path& path, std::uint64_t& bytes) {
    bytes = 0;
    UniqueFd fd;
    Path opened;
    if (Status st = openNearestExisting(static_cast<std::int32_t>(Op::freeSpace), path, fd, opened); !st) return st;
    platform::FileStatus st;
    if (const int err = platform::statFd(fd.get(), st)) return fail(Op::freeSpace, platform::errorFromErrno(err), path);
    std::uint64_t value = 0;
    if (auto ec = platform::freeSpaceOfFd(fd.get(), value)) return fail(Op::freeSpace, ec, path);
    bytes = value;
    return Status::ok();
}

Status WindowsFileOps::checkExclusive(const Path& path) {
    // An open for reading and writing refuses what Windows refuses (a read-only
    // file, a running program, a folder); then no other descriptor of any
    // process may have the file open or mapped.
    using platform::Open;
    int err = 0;
    UniqueFd fd = platform::openPath(path, Open::readWrite | Open::noFollow | Open::nonBlocking, err);
    if (!fd) return fail(Op::checkExclusive, platform::pathErrorFromErrno(err), path);
    platform::FileStatus st;
    if (const int e = platform::statFd(fd.get(), st)) return fail(Op::checkExclusive, platform::errorFromErrno(e), path);
    // The answer holds for this moment only. No lock is taken and the descriptor closes on return,
    // so another process may open the file right after; callers still have to handle a failure of
    // the step that follows.
    if (platform::openElsewhere(fd.get(), st)) return failWin(Op::checkExclusive, platform::kErrSharingViolation, path);
    return Status::ok();
}

}  // namespace fileops
