#pragma once
// Identity-checked moves and final paths.
//
// WindowsFileOps::moveChecked (defined in moves.cpp) moves a file only when the
// folders on both sides and the file itself are still the objects that were
// checked, optionally only when the file still has the expected SHA-256, and
// confirms afterwards that the file arrived in the right folder. The helpers
// below are the pieces it is built from; each works on an open descriptor
// ("handle").
//
// On this platform the move is a renameat2 between the two held folder
// descriptors; what Windows guarantees by its sharing modes during the move
// is proven here after the move instead: the name in the destination folder
// must lead to the very file that was checked (and, with a content check, a
// file whose size and modification time did not change).
#include <cstdint>
#include <string>
#include <system_error>

#include "foundation/fileops.h"
#include "platform/fs.h"

namespace fileops {

// Renames `fromName` in the open folder `fromDir` to `toName` in `toDir`,
// replacing an existing target only when `replace` is set (else 183).
std::error_code renameByHandle(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                               bool replace);

// The path an open descriptor names now (/proc/self/fd), in comparable form:
// absolute, no trailing separator (the root keeps its one "/"). Fails with 2
// for a file that has no name any more.
std::error_code finalPathOf(int fd, Path& out);

// The named path in the same comparable form: absolute, lexically normal, no
// trailing separator; links are not resolved. The path must exist.
std::error_code longPathOf(const Path& path, Path& out);

// Identity of an open descriptor; `type` (when given) receives what it is.
std::error_code identityOfHandle(int fd, FileIdentity& out, platform::FileType* type = nullptr);

// SHA-256 of a whole open file as 64 lower-case hex digits, read from its
// start in 1 MiB pieces. A file that changed while it was read fails with 32;
// a failure of the hasher with 13 (invalid data).
std::error_code sha256OfHandle(int fd, std::string& hex);

// True exactly when the status carries the "fileops" value 9 (moveUnconfirmed).
bool isMoveUnconfirmed(const Status& status);

}  // namespace fileops
