#include "foundation/moves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "foundation/sha256.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/fileid.h"
#include "platform/pathrules.h"
#include "platform/winerror.h"

namespace fileops {
namespace {

using platform::UniqueFd;

FileIdentity fromFileId(const platform::FileId& id) {
    FileIdentity out;
    out.volumeSerial = id.volumeSerial;
    out.fileIndex = id.fileIndex;
    out.isFolder = id.isFolder;
    out.isReparsePoint = id.isLink;
    out.linkCount = id.linkCount;
    return out;
}

Path withoutTrailingSeparator(Path p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return Path(s);
}

}  // namespace

std::error_code renameByHandle(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                               bool replace) {
    return platform::renameAt(fromDir, fromName, toDir, toName,
                              replace ? platform::Replace::yes : platform::Replace::no);
}

std::error_code finalPathOf(int fd, Path& out) {
    out.clear();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return platform::lastError();
    if (!S_ISDIR(st.st_mode) && st.st_nlink == 0) return platform::winError(platform::kErrFileNotFound);
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buf(512, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n <= 0) return n == 0 ? platform::winError(platform::kErrGenFailure) : platform::lastError();
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            if (buf.empty() || buf[0] != '/') return platform::winError(platform::kErrFileNotFound);
            out = withoutTrailingSeparator(buf);
            return {};
        }
        buf.resize(65536);
    }
    return platform::winError(platform::kErrInsufficientBuffer);
}

std::error_code longPathOf(const Path& path, Path& out) {
    out.clear();
    if (path.empty()) return platform::winError(platform::kErrBadPathname);
    std::error_code ec;
    Path abs = std::filesystem::absolute(path, ec);
    if (ec || abs.empty()) return platform::winError(platform::kErrBadPathname);
    abs = withoutTrailingSeparator(abs.lexically_normal());
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) return platform::lastError();
    out = abs;
    return {};
}

std::error_code identityOfHandle(int fd, FileIdentity& out, std::uint32_t* mode) {
    out = FileIdentity{};
    if (mode) *mode = 0;
    // One status call gives the identity and the mode; the volume's serial
    // comes from its pin when it is pinned (as platform::identityOfFd does).
    struct stat st {};
    if (::fstat(fd, &st) != 0) return platform::lastError();
    std::uint64_t serial = 0;
    if (!platform::pinnedVolumeSerial(static_cast<std::uint64_t>(st.st_dev), serial)) {
        if (auto ec = platform::volumeSerialOfFd(fd, serial)) return ec;
    }
    FileIdentity id;
    id.volumeSerial = serial;
    id.fileIndex = static_cast<std::uint64_t>(st.st_ino);
    id.linkCount = static_cast<std::uint32_t>(st.st_nlink);
    id.isFolder = S_ISDIR(st.st_mode);
    id.isReparsePoint = S_ISLNK(st.st_mode);
    if (mode) *mode = st.st_mode;
    out = id;
    return {};
}

namespace {

// sha256OfHandle; `after` receives the file's status read after the last
// piece, which the hash is proven against.
std::error_code hashOfHandle(int fd, std::string& hex, struct stat& after) {
    hex.clear();
    struct stat before {};
    if (::fstat(fd, &before) != 0) return platform::lastError();
    Sha256Hasher hasher;
    if (!hasher.update(nullptr, 0)) return platform::winError(platform::kErrInvalidData);  // no hash object
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kPieceSize]);
    if (!buffer) return platform::winError(platform::kErrNotEnoughMemory);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.get(), kPieceSize, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return platform::lastError();
        }
        if (n == 0) break;
        if (!hasher.update(buffer.get(), static_cast<std::size_t>(n))) return platform::winError(platform::kErrInvalidData);
        offset += n;
    }
    if (::fstat(fd, &after) != 0) return platform::lastError();
    if (after.st_size != before.st_size || after.st_size != offset ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
        after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
        return platform::winError(platform::kErrSharingViolation);
    Sha256Digest digest{};
    if (!hasher.finish(digest)) return platform::winError(platform::kErrInvalidData);
    hex = sha256ToHex(digest);
    return {};
}

}  // namespace

std::error_code sha256OfHandle(int fd, std::string& hex) {
    struct stat after {};
    return hashOfHandle(fd, hex, after);
}

bool isMoveUnconfirmed(const Status& status) {
    return status.code.category() == category() && status.code.value() == static_cast<int>(Errc::moveUnconfirmed);
}

// ---------------------------------------------------------------------------

Status WindowsFileOps::identity(const Path& path, FileIdentity& id) {
    id = FileIdentity{};
    platform::FileId fid;
    if (auto ec = platform::identityOfPath(path, fid, platform::Follow::yes))
        return Status(Op::identity, ec, path);
    id = fromFileId(fid);
    return Status::ok();
}

Status WindowsFileOps::identityIfExists(const Path& path, FileIdentity& id, bool& exists) {
    id = FileIdentity{};
    exists = false;
    platform::FileId fid;
    bool found = false;
    if (auto ec = platform::identityOfPathIfExists(path, fid, found, platform::Follow::yes)) {
        // A file on the way (ENOTDIR) or a dangling link, as identity reports them.
        if (ec.category() == platform::windowsCategory() &&
            (ec.value() == platform::kErrFileNotFound || ec.value() == platform::kErrPathNotFound))
            return Status::ok();
        return Status(Op::identity, ec, path);
    }
    if (!found) return Status::ok();
    id = fromFileId(fid);
    exists = true;
    return Status::ok();
}

Status WindowsFileOps::moveChecked(const Path& source, const Path& destination, bool replace,
                                   const MoveCheck& check) {
    const auto fail = [&](std::error_code ec) { return Status(Op::moveChecked, ec, source, destination); };
    const auto refuse = [&] { return fail(makeErrorCode(Errc::notTheCheckedItem)); };
    const auto unconfirmed = [&] { return fail(makeErrorCode(Errc::moveUnconfirmed)); };

    // 1. The start hook; 2. confinement of both paths.
    if (moveStartHook) moveStartHook(source, destination);
    for (const Path* p : {&source, &destination}) {
        if (Status st = checkConfinement(static_cast<std::int32_t>(Op::moveChecked), *p); !st)
            return fail(st.code);
    }
    // 3. Two folders and two names.
    const Path sourceFolder = source.parent_path();
    const Path destinationFolder = destination.parent_path();
    const std::string sourceName = source.filename().string();
    const std::string destinationName = destination.filename().string();
    if (sourceFolder.empty() || destinationFolder.empty() || sourceName.empty() || destinationName.empty() ||
        sourceName == "." || sourceName == ".." || destinationName == "." || destinationName == "..")
        return fail(makeErrorCode(Errc::badRequest));

    // 4. Hold both folders; a link at their place is opened as the link itself.
    UniqueFd srcDir(::open(sourceFolder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!srcDir) return fail(platform::lastError());
    UniqueFd dstDir(::open(destinationFolder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!dstDir) return fail(platform::lastError());

    // 5. They are the folders that were checked.
    FileIdentity srcId, dstId;
    if (auto ec = identityOfHandle(srcDir.get(), srcId)) return fail(ec);
    if (auto ec = identityOfHandle(dstDir.get(), dstId)) return fail(ec);
    if (!srcId.isFolder || srcId.isReparsePoint || !srcId.sameObject(check.sourceFolder)) return refuse();
    if (!dstId.isFolder || dstId.isReparsePoint || !dstId.sameObject(check.destinationFolder)) return refuse();

    // 6. No link or moved folder anywhere above them.
    Path srcFinal, dstFinal, srcLong, dstLong;
    if (auto ec = finalPathOf(srcDir.get(), srcFinal)) return fail(ec);
    if (auto ec = finalPathOf(dstDir.get(), dstFinal)) return fail(ec);
    if (auto ec = longPathOf(sourceFolder, srcLong)) return fail(ec);
    if (auto ec = longPathOf(destinationFolder, dstLong)) return fail(ec);
    if (srcFinal != srcLong || dstFinal != dstLong) return refuse();

    // 7. One volume.
    if (srcId.volumeSerial != dstId.volumeSerial) return fail(platform::winError(platform::kErrNotSameDevice));

    // 8. The file, never through a link.
    const bool contentCheck = !check.sha256.empty();
    const int flags = contentCheck ? (O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                                   : (O_PATH | O_NOFOLLOW | O_CLOEXEC);
    UniqueFd file(::openat(srcDir.get(), sourceName.c_str(), flags));
    if (!file) {
        if (errno == ELOOP) return refuse();  // the source is a link
        return fail(platform::lastError());
    }

    // 9. It is the file that was checked.
    FileIdentity fileId;
    std::uint32_t mode = 0;
    if (auto ec = identityOfHandle(file.get(), fileId, &mode)) return fail(ec);
    if (fileId.isFolder || fileId.isReparsePoint || !S_ISREG(mode)) return refuse();
    if (check.hasFile && !fileId.sameObject(check.file)) return refuse();
    if (fileId.volumeSerial != srcId.volumeSerial) return refuse();

    // 10. It has the expected content.
    struct stat hashed {};
    if (contentCheck) {
        std::string hex;
        if (auto ec = hashOfHandle(file.get(), hex, hashed)) return fail(ec);
        if (hex != platform::asciiLower(check.sha256)) return fail(makeErrorCode(Errc::wrongContent));
    }

    // 11. The last hook; 12. the move, between the two held folders. Linux
    // cannot keep writers away while the handle is open: a file whose size,
    // modification or change time moved since it was hashed has been written
    // to (a writer can put the modification time back, not the change time),
    // and is not moved.
    if (beforeRenameHook) beforeRenameHook(source, destination);
    if (contentCheck) {
        struct stat now {};
        if (::fstat(file.get(), &now) != 0) return fail(platform::lastError());
        if (now.st_size != hashed.st_size || now.st_mtim.tv_sec != hashed.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != hashed.st_mtim.tv_nsec || now.st_ctim.tv_sec != hashed.st_ctim.tv_sec ||
            now.st_ctim.tv_nsec != hashed.st_ctim.tv_nsec)
            return fail(platform::winError(platform::kErrSharingViolation));
    }
    if (auto ec = renameByHandle(srcDir.get(), sourceName, dstDir.get(), destinationName, replace)) return fail(ec);

    // 13. Confirm: the file's own path is in the destination folder; the
    // folders are still the checked ones; the destination name leads to the
    // very file that was checked; with a content check, nobody wrote to it.
    Path fileFinal;
    if (finalPathOf(file.get(), fileFinal)) return unconfirmed();
    const Path arrivedIn = fileFinal.parent_path();
    if (arrivedIn.empty() || arrivedIn != dstFinal) return unconfirmed();
    FileIdentity srcAgain, dstAgain;
    if (identityOfHandle(srcDir.get(), srcAgain) || identityOfHandle(dstDir.get(), dstAgain)) return unconfirmed();
    if (srcAgain.isReparsePoint || !srcAgain.sameObject(srcId) || dstAgain.isReparsePoint || !dstAgain.sameObject(dstId))
        return unconfirmed();
    struct stat there {};
    if (::fstatat(dstDir.get(), destinationName.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return unconfirmed();
    struct stat mine {};
    if (::fstat(file.get(), &mine) != 0) return unconfirmed();
    if (there.st_dev != mine.st_dev || there.st_ino != mine.st_ino) return unconfirmed();
    if (contentCheck && (mine.st_size != hashed.st_size || mine.st_mtim.tv_sec != hashed.st_mtim.tv_sec ||
                         mine.st_mtim.tv_nsec != hashed.st_mtim.tv_nsec))
        return unconfirmed();
    return Status::ok();
}

}  // namespace fileops
