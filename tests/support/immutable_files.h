#pragma once
// Files that nobody, not even the superuser, may remove or change: the
// immutable attribute of Linux file systems (chattr +i). Where the system or
// the file system has no such attribute, setImmutable answers false and a
// test that needs one skips.
#include <filesystem>

namespace testsupport {

// Sets or clears the immutable attribute of the file at `path`; false when
// this file system cannot.
bool setImmutable(const std::filesystem::path& path, bool immutable);

}  // namespace testsupport
