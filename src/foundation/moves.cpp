#include "foundation/moves.h"

#include <cerrno>
#include <memory>
#include <new>

#include "foundation/sha256.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/fileid.h"
#include "platform/fs.h"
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

// A root ("/", "C:\\") keeps its separator.
Path withoutTrailingSeparator(Path p) {
    while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
    return p;
}

}  // namespace

std::error_code renameByHandle(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                               bool replace) {
    return platform::renameAt(fromDir, fromName, toDir, toName,
                              replace ? platform::Replace::yes : platform::Replace::no);
}

std::error_code finalPathOf(int fd, Path& out) { return platform::finalPathOfFd(fd, out); }

std::error_code longPathOf(const Path& path, Path& out) {
    out.clear();
    if (path.empty()) return platform::winError(platform::kErrBadPathname);
    std::error_code ec;
    Path abs = std::filesystem::absolute(path, ec);
    if (ec || abs.empty()) return platform::winError(platform::kErrBadPathname);
    abs = withoutTrailingSeparator(abs.lexically_normal());
    platform::FileStatus st;
    if (const int err = platform::statPath(abs, st, platform::Follow::no)) return platform::errorFromErrno(err);
    out = abs;
    return {};
}

std::error_code identityOfHandle(int fd, FileIdentity& out, platform::FileType* type) {
    out = FileIdentity{};
    if (type) *type = platform::FileType::unknown;
    // One status call gives the identity and the mode; the volume's serial
    // comes from its pin when it is pinned (as platform::identityOfFd does).
    platform::FileStatus st;
    if (const int err = platform::statFd(fd, st)) return platform::errorFromErrno(err);
    std::uint64_t serial = 0;
    if (!platform::pinnedVolumeSerial(st.device, serial)) {
        if (auto ec = platform::volumeSerialOfFd(fd, serial)) return ec;
    }
    FileIdentity id;
    id.volumeSerial = serial;
    id.fileIndex = st.inode;
    id.linkCount = static_cast<std::uint32_t>(st.links);
    id.isFolder = st.isFolder();
    id.isReparsePoint = st.isLink();
    if (type) *type = st.type;
    out = id;
    return {};
}

namespace {

// sha256OfHandle; `after` receives the file's status read after the last
// piece, which the hash is proven against.
std::error_code hashOfHandle(int fd, std::string& hex, platform::FileStatus& after) {
    hex.clear();
    platform::FileStatus before;
    if (const int err = platform::statFd(fd, before)) return platform::errorFromErrno(err);
    Sha256Hasher hasher;
    if (!hasher.update(nullptr, 0)) return platform::winError(platform::kErrInvalidData);  // no hash object
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kPieceSize]);
    if (!buffer) return platform::winError(platform::kErrNotEnoughMemory);
    std::uint64_t offset = 0;
    for (;;) {
        const std::int64_t n = platform::preadSome(fd, buffer.get(), kPieceSize, offset);
        if (n < 0) return platform::lastError();
        if (n == 0) break;
        if (!hasher.update(buffer.get(), static_cast<std::size_t>(n))) return platform::winError(platform::kErrInvalidData);
        offset += static_cast<std::uint64_t>(n);
    }
    if (const int err = platform::statFd(fd, after)) return platform::errorFromErrno(err);
    if (after.size != before.size || after.size != offset || after.modifiedNs != before.modifiedNs ||
        after.changedNs != before.changedNs)
        return platform::winError(platform::kErrSharingViolation);
    Sha256Digest digest{};
    if (!hasher.finish(digest)) return platform::winError(platform::kErrInvalidData);
    hex = sha256ToHex(digest);
    return {};
}

}  // namespace

std::error_code sha256OfHandle(int fd, std::string& hex) {
    platform::FileStatus after;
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
    using platform::Open;
    int err = 0;
    UniqueFd srcDir = platform::openPath(sourceFolder, Open::pathOnly | Open::noFollow, err);
    if (!srcDir) return fail(platform::errorFromErrno(err));
    UniqueFd dstDir = platform::openPath(destinationFolder, Open::pathOnly | Open::noFollow, err);
    if (!dstDir) return fail(platform::errorFromErrno(err));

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
    const Open how = (contentCheck ? (Open::read | Open::noFollow | Open::nonBlocking) : (Open::pathOnly | Open::noFollow)) |
                     Open::forMove;
    UniqueFd file = platform::openAt(srcDir.get(), sourceName, how, err);
    if (!file) {
        if (err == ELOOP) return refuse();  // the source is a link
        return fail(platform::errorFromErrno(err));
    }

    // 9. It is the file that was checked.
    FileIdentity fileId;
    platform::FileType type = platform::FileType::unknown;
    if (auto ec = identityOfHandle(file.get(), fileId, &type)) return fail(ec);
    if (fileId.isFolder || fileId.isReparsePoint || type != platform::FileType::file) return refuse();
    if (check.hasFile && !fileId.sameObject(check.file)) return refuse();
    if (fileId.volumeSerial != srcId.volumeSerial) return refuse();

    // 10. It has the expected content.
    platform::FileStatus hashed;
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
    if (check.beforeRename) {
        if (const std::error_code ec = check.beforeRename()) return fail(ec);
    }
    if (beforeRenameHook) beforeRenameHook(source, destination);
    if (contentCheck) {
        platform::FileStatus now;
        if (const int e = platform::statFd(file.get(), now)) return fail(platform::errorFromErrno(e));
        if (now.size != hashed.size || now.modifiedNs != hashed.modifiedNs || now.changedNs != hashed.changedNs)
            return fail(platform::winError(platform::kErrSharingViolation));
    }
    // Through the held file where the system can (its handle then knows its
    // new name).
    if (auto ec = platform::renameOpenFileAt(file.get(), srcDir.get(), sourceName, dstDir.get(), destinationName,
                                             replace ? platform::Replace::yes : platform::Replace::no))
        return fail(ec);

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
    platform::FileStatus there;
    if (platform::statAt(dstDir.get(), destinationName, there, platform::Follow::no) != 0) return unconfirmed();
    platform::FileStatus mine;
    if (platform::statFd(file.get(), mine) != 0) return unconfirmed();
    if (!there.sameObject(mine)) return unconfirmed();
    if (contentCheck && (mine.size != hashed.size || mine.modifiedNs != hashed.modifiedNs))
        return unconfirmed();
    return Status::ok();
}

}  // namespace fileops
