#include "game/rphstart.h"

#include <sys/stat.h>

#include "foundation/message.h"
#include "foundation/procguard.h"
#include "game/gamedir.h"
#include "platform/launcher.h"
#include "platform/pathrules.h"
#include "platform/winerror.h"

namespace rphstart {

namespace {

// The launcher's entry as the game's file system finds it (case ignored).
std::filesystem::path launcherIn(const std::filesystem::path& gameFolder) {
    const std::filesystem::path found = gamedir::entryIn(gameFolder, "RAGEPluginHook.exe");
    return found.empty() ? gameFolder / "RAGEPluginHook.exe" : found;
}

}  // namespace

ExecutableCheck checkExecutable(const std::filesystem::path& gameFolder, const BlockingCheck& blocking) {
    ExecutableCheck check;
    check.executable = launcherIn(gameFolder);
    struct stat st {};
    if (::lstat(check.executable.c_str(), &st) != 0) {
        check.message = trUtf8("RAGEPluginHook.exe is not in the game folder. It is included in the Corvane download.");
        return check;
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) || st.st_size == 0) {
        check.message = trUtf8("RAGEPluginHook.exe in the game folder is not an ordinary program file.");
        return check;
    }
    check.message = blocking ? blocking(gameFolder) : blockingProcessesMessage(gameFolder);
    check.ok = check.message.empty();
    return check;
}

StartResult start(const std::filesystem::path& gameFolder, const BlockingCheck& blocking) {
    StartResult result;
    const ExecutableCheck check = checkExecutable(gameFolder, blocking);
    if (!check.ok) {
        result.message = check.message;
        return result;
    }
    pid_t pid = 0;
    const std::error_code ec = platform::startProgram(platform::openCommandFor(check.executable), gameFolder, pid);
    if (ec) {
        result.message = platform::toWinError(ec) == platform::kErrCancelled
                             ? trUtf8("The start was cancelled.")
                             : trUtf8("RAGEPluginHook.exe could not be started.");
        return result;
    }
    result.started = true;
    result.processId = static_cast<std::uint32_t>(pid);
    return result;
}

}  // namespace rphstart
