/*
 * Builds the command line that opens an executable, and starts argument vectors as child
 * processes. openCommandFor starts nothing itself; its result has the form startProgram takes.
 */
#include "platform/launcher.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/registry.h"
#include "platform/winerror.h"

extern char** environ;

namespace platform {

std::vector<std::string> openCommandFor(const std::filesystem::path& executable) {
    std::vector<std::string> command{"wine", "%1"};
    RegistryValue value;
    if (!readRegistryValue(RegistryRoot::currentUser, "Software\\Classes\\exefile\\shell\\open\\command", "Command",
                           value) &&
        value.type == RegistryType::multiSz && !value.texts.empty() && !value.texts[0].empty())
        command = value.texts;
    bool placed = false;
    for (auto& arg : command) {
        // Only a whole argument "%1" is replaced: {"wine", "%1"} becomes {"wine", "/x/a.exe"},
        // while "--run=%1" stays as it is and the path is appended at the end.
        if (arg == "%1") {
            arg = executable.string();
            placed = true;
        }
    }
    if (!placed) command.push_back(executable.string());
    return command;
}

std::error_code startProgram(const std::vector<std::string>& argv, const std::filesystem::path& workingFolder,
                             pid_t& pid) {
    pid = 0;
    if (argv.empty() || argv[0].empty()) return winError(kErrInvalidParameter);
    std::vector<char*> args;
    // These pointers borrow argv's strings, which must stay unchanged until the spawn returns.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return winError(kErrNotEnoughMemory);
    int rc = 0;
    // The folder change happens in the child, so this process keeps its own working folder.
    if (!workingFolder.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    pid_t child = 0;
    if (rc == 0) rc = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The spawn calls return the error number, so rc is converted, not errno.
    if (rc != 0) return errorFromErrno(rc);
    pid = child;
    // Reaped when it ends; the program does not watch it.
    std::thread([child] {
        int status = 0;
        // A wait interrupted by a signal is retried, or the child would stay a zombie.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace platform
