/*
 * Puts the system's file, owner and mount calls behind functions that answer with a plain value,
 * with one set of definitions for Windows and one for POSIX systems. On Windows the calls that
 * need POSIX features answer false without touching anything, while the case probe, the allocation
 * unit and the program's own path are worked out on both. A system call that fails shows up as
 * false, 0 or an empty path. Changing user cannot be undone by these calls, so steps that need
 * root come before it.
 */
#include "support/special_files.h"
#include "support/tempdir.h"

#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace testsupport {

#ifdef _WIN32

bool makeFifo(const std::filesystem::path&) { return false; }
bool makeCharDevice(const std::filesystem::path&, unsigned, unsigned) { return false; }
bool setModeBits(const std::filesystem::path&, std::uint32_t) { return false; }
bool changeOwner(const std::filesystem::path&, std::uint32_t, std::uint32_t) { return false; }
// Windows has no root; but under Wine a process of the Unix root user writes
// what Windows refuses (a read-only file), as root does on Linux.
bool runningAsRoot() {
    // Tried once per process; later calls return the kept answer.
    static const bool root = [] {
        wchar_t folder[MAX_PATH + 1] = {}, name[MAX_PATH + 1] = {};
        // The 0 makes the call pick a free name and also create the file, which OPEN_EXISTING
        // below relies on.
        if (!::GetTempPathW(MAX_PATH + 1, folder) || !::GetTempFileNameW(folder, L"vro", 0, name)) return false;
        bool writes = false;
        if (::SetFileAttributesW(name, FILE_ATTRIBUTE_READONLY)) {
            const HANDLE h = ::CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            writes = h != INVALID_HANDLE_VALUE;
            if (writes) ::CloseHandle(h);
        }
        ::SetFileAttributesW(name, FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(name);
        return writes;
    }();
    return root;
}
bool becomeUser(std::uint32_t, std::uint32_t) { return false; }
bool enterPrivateMounts() { return false; }
bool bindMount(const std::filesystem::path&, const std::filesystem::path&) { return false; }

std::uint64_t allocationUnitOf(const std::filesystem::path& path) {
    wchar_t volume[MAX_PATH + 1] = {};
    // The free-space query wants the root of a volume, so the path is made absolute and cut back
    // to its mount point.
    if (!::GetVolumePathNameW(std::filesystem::absolute(path).c_str(), volume, MAX_PATH + 1)) return 0;
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!::GetDiskFreeSpaceW(volume, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)) return 0;
    // Widened before multiplying; 8 sectors of 512 bytes give 4096.
    return static_cast<std::uint64_t>(sectorsPerCluster) * bytesPerSector;
}

#else

bool makeFifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }
bool makeCharDevice(const std::filesystem::path& path, unsigned major, unsigned minor) {
    return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(major, minor)) == 0;
}
bool setModeBits(const std::filesystem::path& path, std::uint32_t mode) {
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}
bool changeOwner(const std::filesystem::path& path, std::uint32_t user, std::uint32_t group) {
    return ::lchown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)) == 0;
}
bool runningAsRoot() { return ::geteuid() == 0; }
bool becomeUser(std::uint32_t user, std::uint32_t group) {
    // The group goes first: once setuid has given up root, setgid to a foreign group would be
    // refused.
    return ::setgid(static_cast<gid_t>(group)) == 0 && ::setuid(static_cast<uid_t>(user)) == 0;
}

bool enterPrivateMounts() {
    // The new namespace starts as a copy whose mounts may still be shared with the parent's.
    // Marking everything from "/" down private keeps later mounts from spreading back.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool bindMount(const std::filesystem::path& from, const std::filesystem::path& onto) {
    return ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

std::uint64_t allocationUnitOf(const std::filesystem::path& path) {
    struct statvfs sv {};
    return ::statvfs(path.c_str(), &sv) == 0 ? static_cast<std::uint64_t>(sv.f_frsize) : 0;
}

#endif

bool caseTwinsPossible(const std::filesystem::path& folder) {
    const auto probe = folder / "vintrel-case-probe";
    std::error_code ec;
    std::filesystem::create_directories(probe, ec);
    if (ec) return false;
    std::ofstream(probe / "twin") << "1";
    std::ofstream(probe / "TWIN") << "2";
    // Where case is ignored, the second stream reopened and overwrote the first file, so the
    // listing counts 1 instead of 2.
    int names = 0;
    for (std::filesystem::directory_iterator it(probe, ec), end; !ec && it != end; it.increment(ec)) ++names;
    testsupport::removeAll(probe, ec);
    return names == 2;
}

#ifdef _WIN32
std::filesystem::path thisExecutable() {
    std::wstring name(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    // A name that did not fit returns the buffer's full size and a failure returns 0; both end as
    // an empty path.
    name.resize(n < name.size() ? n : 0);
    return std::filesystem::path(name);
}
#else
std::filesystem::path thisExecutable() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}
#endif

}  // namespace testsupport
