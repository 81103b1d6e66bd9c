/*
 * Hands web addresses, files and folders to the desktop through xdg-open and reports whether that
 * worked. Addresses and files go through startProgram. The folder opener spawns the child itself,
 * polls it until the patience runs out, and then leaves the reaping to a detached thread.
 */
#include "platform/openurl.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/launcher.h"
#include "platform/openurl_system.h"

extern char** environ;

namespace platform {

bool openWebAddressWithSystem(const std::string& url, int patienceMs) {
    pid_t pid = 0;
    StartOptions options;
    options.watchMilliseconds = std::max(0, patienceMs);
    return !startProgram({"xdg-open", url}, {}, pid, options);
}

bool openFile(const std::filesystem::path& file) {
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return false;
    // An absolute path starts with "/", so a file named "-a.txt" cannot read as an option.
    const std::filesystem::path target = std::filesystem::absolute(file, ec);
    if (ec) return false;
    pid_t pid = 0;
    return !startProgram({"xdg-open", target.string()}, {}, pid);
}

bool openFolderWithSystem(const std::filesystem::path& folder, int patienceMs) {
    std::string target = folder.string();
    // A path that starts with "-" would read as an option.
    if (target[0] == '-') target = "./" + target;
    char program[] = "xdg-open";
    char* args[] = {program, target.data(), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, program, nullptr, nullptr, args, environ) != 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        // An opener that ends in time is judged by its exit code; one killed by a signal counts as
        // a failure.
        if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR) return false;
        // Checked after the wait, so even a patience of 0 asks once.
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running (some openers wait for the file manager): reaped when it ends.
    std::thread([child] {
        // Without this wait the ended child would stay a zombie for as long as the program runs.
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace platform
