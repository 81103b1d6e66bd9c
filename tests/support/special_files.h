#pragma once
// What only a POSIX file system has, for tests that put it in a folder: FIFOs,
// owners, permission bits that shut the owner out, the superuser. Windows
// file systems have none of it: there kPosixFiles is false, each call answers
// false, and a test leaves out the cases that need it.
#include <cstdint>
#include <filesystem>

namespace testsupport {

#ifdef _WIN32
inline constexpr bool kPosixFiles = false;
#else
inline constexpr bool kPosixFiles = true;
#endif

// Whether two names that differ only in letter case are two files (Linux), or
// one (the file systems of Windows).
inline constexpr bool kCaseSensitiveNames = kPosixFiles;

// Makes a FIFO at `path`.
bool makeFifo(const std::filesystem::path& path);

// Makes a character device of numbers `major`, `minor` at `path` (as root).
bool makeCharDevice(const std::filesystem::path& path, unsigned major, unsigned minor);

// Whether the file system of the folder `folder` keeps two names that
// differ only in case apart (Linux file systems do; Windows finds a name
// without regard to case, so "a.dll" there opens "A.dll").
bool caseTwinsPossible(const std::filesystem::path& folder);

// Sets the permission bits of `path` (following a link).
bool setModeBits(const std::filesystem::path& path, std::uint32_t mode);

// Gives `path` (not following a link) to another user and group.
bool changeOwner(const std::filesystem::path& path, std::uint32_t user, std::uint32_t group);

// Whether this process runs as the superuser, whom permission bits do not stop.
bool runningAsRoot();

// Makes this process another user and group (as root).
bool becomeUser(std::uint32_t user, std::uint32_t group);

// In a child process: gives it a mount namespace of its own, where mounts
// made later are seen by this process only.
bool enterPrivateMounts();

// Mounts the folder `from` over `onto` (a bind mount).
bool bindMount(const std::filesystem::path& from, const std::filesystem::path& onto);

// Both: a bind mount seen by this (child) process only.
inline bool bindMountPrivately(const std::filesystem::path& from, const std::filesystem::path& onto) {
    return enterPrivateMounts() && bindMount(from, onto);
}

// The allocation unit of the volume that holds `path` (0 when unknown).
std::uint64_t allocationUnitOf(const std::filesystem::path& path);

// This test program's own executable file, as the system names it.
std::filesystem::path thisExecutable();

}  // namespace testsupport
