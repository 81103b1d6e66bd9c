/*
 * Starts other programs directly, without a shell, so arguments need no quoting. startProgram()
 * builds a changed environment, can watch the child for an early failure and then leaves the
 * reaping to a detached thread. startProgramPassingFile() hands one open descriptor to the child
 * and leaves the reaping to its caller, while runInstead() replaces the current process. The first
 * reports a std::error_code, the other two plain errno values.
 */
#include "platform/launcher.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/winerror.h"

extern char** environ;

namespace platform {

std::vector<std::string> programArguments(int argc, char** argv) {
    return argc > 0 && argv ? std::vector<std::string>(argv, argv + argc) : std::vector<std::string>{};
}

std::string programFileName(const std::string& name) { return name; }

std::error_code startProgram(const std::vector<std::string>& argv, const std::filesystem::path& workingFolder,
                             pid_t& pid, const StartOptions& options) {
    pid = 0;
    if (argv.empty() || argv[0].empty()) return winError(kErrInvalidParameter);
    std::vector<char*> args;
    // The pointers lead into the caller's strings, which outlive the spawn call. The cast is
    // needed because posix_spawnp() takes non-const pointers.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The inherited environment less the names the caller sets, then the caller's.
    std::vector<std::string> added;
    for (const auto& [name, value] : options.environment) added.push_back(name + "=" + value);
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e) {
        bool replaced = false;
        // The test for '=' makes the whole name match: setting LANG replaces "LANG=C" but leaves
        // "LANGUAGE=en" alone.
        for (const auto& [name, value] : options.environment)
            if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=') replaced = true;
        if (!replaced) env.push_back(*e);
    }
    // Pointers are taken after `added` is complete, since a growing vector moves its strings and
    // would leave earlier pointers dangling.
    for (auto& entry : added) env.push_back(entry.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return winError(kErrNotEnoughMemory);
    int rc = 0;
    if (!workingFolder.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    pid_t child = 0;
    if (rc == 0) rc = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The spawn functions return the error number itself and need not set errno.
    if (rc != 0) return errorFromErrno(rc);
    pid = child;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.watchMilliseconds);
    // Looks about every 20 ms, so a watch of 100 ms means some five checks. Zero skips the watch.
    while (options.watchMilliseconds > 0 && std::chrono::steady_clock::now() < until) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            // An early end with code 0 is a success. pid stays set, but the child is already
            // reaped and cannot be waited for again.
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            pid = 0;
            return winError(kErrGenFailure);
        }
        // Nothing more can be learned about the child, yet it was started, so this still ends in
        // success.
        if (done < 0 && errno != EINTR) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reaped when it ends; the program does not watch it.
    std::thread([child] {
        int status = 0;
        // A signal can interrupt the wait; without another try the ended child would remain a
        // zombie.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

int runInstead(const std::filesystem::path& program, char* const argv[]) {
    ::execv(program.c_str(), argv);
    // Reached just when execv() failed, as on success it does not return.
    return errno;
}

// The name is resolved in the process that opens it, so it suits a child that holds the file under
// the same number, as startProgramPassingFile() arranges.
std::string passedFileName(int fd) { return "/dev/fd/" + std::to_string(fd); }

int startProgramPassingFile(const std::filesystem::path& program, const std::vector<std::string>& argv,
                            const std::filesystem::path& workingFolder, int passFd, int& pid) {
    pid = -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Duplicating a descriptor onto itself clears its close-on-exec flag in the child.
    posix_spawn_file_actions_adddup2(&actions, passFd, passFd);
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    pid_t child = -1;
    const int rc = ::posix_spawn(&child, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return rc;
    pid = child;
    return 0;
}

}  // namespace platform
