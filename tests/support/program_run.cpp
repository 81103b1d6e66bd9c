/*
 * Starts a child process with stdout and stderr joined in one pipe, reads that pipe to its end,
 * then collects the exit code. On Windows the same functions are stubs that report failure.
 */
#include "support/program_run.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace testsupport {

#ifdef _WIN32

int runProgramCapturing(const std::vector<std::string>&, const std::vector<std::string>&, std::string& output) {
    output.clear();
    return -1;
}

bool isRunnable(const std::filesystem::path&) { return false; }

#else

int runProgramCapturing(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                        std::string& output) {
    output.clear();
    if (argv.empty()) return -1;
    int fds[2];
    // Close-on-exec drops both pipe ends in the child; the copies dup2 makes on 1 and 2 stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> env(extraEnv);
    // The extra entries come first, so a lookup that stops at the first match finds them.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // read() reports the end only once no writer is left, hence the close above. Reading comes
    // before waitpid because a child facing a full pipe would never exit.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool isRunnable(const std::filesystem::path& program) { return ::access(program.c_str(), X_OK) == 0; }

#endif

}  // namespace testsupport
