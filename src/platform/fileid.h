#pragma once
// File identity: which object on which volume a path or descriptor names.
//
// The volume serial is statfs().f_fsid (stable across boots, unlike st_dev),
// the file index is st_ino. "Reparse point" means a symbolic link.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fd.h"
#include "platform/fs.h"

namespace platform {

struct FileId {
    std::uint64_t volumeSerial = 0;
    std::uint64_t fileIndex = 0;
    std::uint32_t linkCount = 0;
    bool isFolder = false;
    bool isLink = false;  // the reparse-point flag

    // Same object: equal volume serial and file index; other fields are not compared.
    bool sameObject(const FileId& other) const {
        return volumeSerial == other.volumeSerial && fileIndex == other.fileIndex;
    }
    // "<volume>-<index>", each as 16 lower-case hex digits.
    std::string text() const;
};

// Identity of an open descriptor (fstat + fstatfs). A descriptor opened with
// O_PATH | O_NOFOLLOW on a link describes the link itself.
std::error_code identityOfFd(int fd, FileId& out);


// Identity of a path. Follow::no (the lstat form) describes the path itself,
// a link included. Follow::yes describes what the path leads to, except that
// `isLink` still tells whether the path itself is a link (as the Windows
// identity query does). `out` is reset first. A missing path fails with 2 (3
// when a folder on the way is missing).
std::error_code identityOfPath(const std::filesystem::path& path, FileId& out, Follow follow = Follow::no);
// As identityOfPath, except that a missing path (ENOENT) is no failure: it
// leaves `exists` false without telling a missing file from a missing folder
// on the way, which takes another status call.
std::error_code identityOfPathIfExists(const std::filesystem::path& path, FileId& out, bool& exists,
                                       Follow follow = Follow::no);

// Volume serial (f_fsid) of the volume that holds an open descriptor.
std::error_code volumeSerialOfFd(int fd, std::uint64_t& out);

// The serial of the volume with that device number while a VolumePin holds
// it mounted; false when no pin holds it.
bool pinnedVolumeSerial(std::uint64_t device, std::uint64_t& serial);

// Holds the volume of a folder mounted for as long as it lives (an open
// descriptor of the folder), so that the device number the kernel gave that
// volume names no other volume meanwhile. Meanwhile the identities above take
// the serial of an object on that device from the pin instead of reading it
// again, and identityOfPath reads an object that is not a link with one
// status call. Pins of the same volume may overlap; any thread may pin.
class VolumePin {
public:
    // Pins nothing when the folder cannot be opened or read.
    explicit VolumePin(const std::filesystem::path& folder);
    ~VolumePin();
    VolumePin(const VolumePin&) = delete;
    VolumePin& operator=(const VolumePin&) = delete;

    bool pinned() const { return pinned_; }

private:
    UniqueFd fd_;
    std::uint64_t device_ = 0;
    bool pinned_ = false;
};

// The path the system has for an open file or folder now (after any renames
// of it or above it), absolute, without a trailing separator. A file whose
// last name was removed is 2 (file not found).
std::error_code finalPathOfFd(int fd, std::filesystem::path& out);

}  // namespace platform
