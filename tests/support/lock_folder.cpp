/*
 * Runs an operation in a child that sees a faulty lock folder and brings its text back. The parent
 * prepares a scratch folder and forks; the child enters its own mount namespace, binds the scratch
 * folder over the state folder, lays out the fault, runs the body and writes the text to a file.
 * The parent looks at the exit code first and reads that file only after a clean exit.
 */
#include "support/lock_folder.h"

// The lock folder in the account's state folder is the Linux form of the
// program's named mutexes: Windows has the mutexes themselves, and there
// textWithLockFolderFault() gives nullopt.
#ifndef _WIN32
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "support/crash.h"
#include "support/tempdir.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32

// Exit code of a child that could not get its private mount; the parent turns it into nullopt, so
// it must differ from the 121 of a failed layout.
constexpr int kNoNamespace = 120;

// The home comes from the account database, not from HOME, so a changed environment variable
// doesn't move it. An empty path means no entry was found.
fs::path accountHome() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw && pw->pw_dir ? fs::path(pw->pw_dir) : fs::path();
}

// Must run after the bind mount: `state` is the account's real path, and only the mount makes it
// lead to the scratch folder.
bool arrange(LockFolderFault fault, const fs::path& state) {
    const fs::path locks = state / "locks";
    std::error_code ec;
    switch (fault) {
        case LockFolderFault::openToOthers:
            fs::create_directory(locks, ec);
            // The mode is set by chmod because the umask trims the one given at creation: with
            // umask 022, 0777 would become 0755 and the fault would be gone.
            return !ec && ::chmod(locks.c_str(), 0777) == 0;
        case LockFolderFault::aFile: {
            std::ofstream(locks) << "not a folder";
            return fs::is_regular_file(locks);
        }
        case LockFolderFault::aLink:
            fs::create_directory(state / "elsewhere", ec);
            if (ec) return false;
            fs::create_directory_symlink(state / "elsewhere", locks, ec);
            return !ec;
        case LockFolderFault::anotherOwner:
            fs::create_directory(locks, ec);
            // Mode 0700 leaves the owner as the one thing wrong with the folder.
            return !ec && ::chmod(locks.c_str(), 0700) == 0 && ::chown(locks.c_str(), 65534, 65534) == 0;
    }
    return false;
}
#endif

}  // namespace

const char* lockFolderFaultName(LockFolderFault fault) {
    switch (fault) {
        case LockFolderFault::openToOthers: return "a folder others may change";
        case LockFolderFault::aFile: return "a file";
        case LockFolderFault::aLink: return "a link";
        case LockFolderFault::anotherOwner: return "another user's folder";
    }
    return "";
}

std::string lockFolderFaultText(LockFolderFault fault) {
    switch (fault) {
        case LockFolderFault::openToOthers: return "The program's lock folder can be changed by other users: ";
        case LockFolderFault::aFile: return "The program's lock folder is not a folder: ";
        case LockFolderFault::aLink: return "The program's lock folder is a link: ";
        case LockFolderFault::anotherOwner: return "The program's lock folder belongs to another user: ";
    }
    return "";
}

#ifdef _WIN32
std::optional<std::string> textWithLockFolderFault(LockFolderFault, const std::function<std::string()>&) {
    return std::nullopt;
}
#else
std::optional<std::string> textWithLockFolderFault(LockFolderFault fault, const std::function<std::string()>& body) {
    // Giving a folder to another user needs root, so this is settled before anything is created or
    // forked.
    if (fault == LockFolderFault::anotherOwner && ::geteuid() != 0) return std::nullopt;
    const fs::path home = accountHome();
    if (home.empty()) return std::nullopt;
    // The folder that holds the lock folder; made once as the program would.
    const fs::path state = home / ".local/state/vintrel";
    std::error_code made;
    fs::create_directories(state, made);
    if (made) return std::nullopt;
    TempDir scratch;
    const fs::path answer = scratch / "answer.txt";
    const fs::path mounted = scratch / "state";
    fs::create_directory(mounted);
    const ChildEnd end = runInChild([&]() -> int {
        if (::unshare(CLONE_NEWNS) != 0) return kNoNamespace;
        // A new namespace starts with the parent's propagation settings. Where "/" is shared, the
        // bind mount below would spread to the whole system, so the tree is made private first.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace;
        if (::mount(mounted.c_str(), state.c_str(), nullptr, MS_BIND, nullptr) != 0) return kNoNamespace;
        if (!arrange(fault, state)) return 121;
        const std::string text = body();
        // The child's memory is a copy, so the text returns through a file. The scratch folder has
        // its own path outside the mount, where the parent finds it. The temporary stream closes
        // at the end of this statement, before _exit.
        std::ofstream(answer, std::ios::binary) << text;
        return 0;
    });
    if (end.exited && end.exitCode == kNoNamespace) return std::nullopt;
    // Covers a failed layout (exit 121), a body that threw (125), and a child that was killed or
    // ran out of time.
    if (!end.exited || end.exitCode != 0)
        return "<child failed: exit " + std::to_string(end.exitCode) + ", signal " + std::to_string(end.signal) + ">";
    std::ifstream in(answer, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
#endif

}  // namespace testsupport
