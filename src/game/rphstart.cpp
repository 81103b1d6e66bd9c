/*
 * Starts the RAGE Plugin Hook launcher from a game folder and turns each refusal into a translated
 * message. Control runs in one direction: start() calls checkExecutable(), passes the path found
 * there to commandFor(), and hands the resulting argv and environment to the platform layer. Each
 * step returns a result whose flag is false until the step succeeds, so an early return needs only
 * a message. The functions keep no state between calls.
 */
#include "game/rphstart.h"


#include "foundation/message.h"
#include "foundation/procguard.h"
#include "game/game_prefix.h"
#include "game/gamedir.h"
#include "platform/fs.h"
#include "platform/launcher.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "platform/winerror.h"

namespace rphstart {

namespace {

// The launcher's entry as the game's file system finds it (case ignored).
std::filesystem::path launcherIn(const std::filesystem::path& gameFolder) {
    const std::filesystem::path found = gamedir::entryIn(gameFolder, "RAGEPluginHook.exe");
    // The fallback path lets checkExecutable() go on to statPath(), which then reports the absent
    // file, so no separate empty case is needed there.
    return found.empty() ? gameFolder / "RAGEPluginHook.exe" : found;
}

// Steam runs the launcher itself when the game's launch options put it in the
// place of PlayGTAV.exe.
std::string steamLaunchOption() {
    // In the bash line, "--" fills $0, so the words of %command% start at $1 and all pass through
    // the substitution. An argument ending in /PlayGTAV.exe then ends in /RAGEPluginHook.exe, and
    // the other arguments stay as they are. The command is kept out of trUtf8 so that no
    // translation can alter it.
    return trUtf8("To start it from Steam instead, open the game's Properties in Steam and set its launch options "
                  "to:") +
           "\n\nbash -c 'exec \"${@/PlayGTAV.exe/RAGEPluginHook.exe}\"' -- %command%\n\n" +
           trUtf8("then start the game from Steam.");
}

// There is no default case; wine leaves the switch and shares the final return with any value not
// listed.
const char* launcherName(platform::PrefixLauncher launcher) {
    switch (launcher) {
        case platform::PrefixLauncher::steam: return "Steam";
        case platform::PrefixLauncher::heroic: return "Heroic";
        case platform::PrefixLauncher::lutris: return "Lutris";
        case platform::PrefixLauncher::bottles: return "Bottles";
        case platform::PrefixLauncher::wine: break;
    }
    return "Wine";
}

}  // namespace

PrefixCommand commandFor(const std::filesystem::path& gameFolder, const std::filesystem::path& executable) {
    PrefixCommand command;
    // On Windows the launcher starts as it is, in the game folder.
    if (platform::windowsProgramsRunNatively()) {
        command.argv = {platform::utf8OfPath(executable)};
        command.ok = true;
        return command;
    }
    const gamedir::GamePrefix game = gamedir::prefixOfGame(gameFolder);
    // Without a prefix the launcher field may not tell Steam apart, so the text of `missing` is
    // searched too. Rewording that text in gamedir would change which advice the user gets.
    const bool steamLayout = game.prefix.launcher == platform::PrefixLauncher::steam ||
                             game.missing.find("compatdata/271590") != std::string::npos;
    if (!game.found) {
        command.message = trUtf8("RAGEPluginHook.exe was not started: the game's Wine or Proton prefix was not "
                                 "found, and it must run there.") +
                          "\n(" + game.missing + ")\n\n" +
                          (steamLayout ? steamLaunchOption()
                                       : trUtf8("Start the game once from its launcher, or add RAGEPluginHook.exe "
                                                "to that launcher as the program to run."));
        return command;
    }
    const platform::PrefixRunner& runner = game.prefix.runner;
    if (!runner.known()) {
        command.message =
            trUtf8("RAGEPluginHook.exe was not started: it is not known which Wine or Proton runs the game's "
                   "prefix") +
            " " + game.prefix.folder.string() + ".\n(" + runner.missing + ")\n\n" +
            (steamLayout ? steamLaunchOption()
                         : trUtf8("Add RAGEPluginHook.exe to the launcher of the game as the program to run, and "
                                  "start it from there:") +
                               " " + launcherName(game.prefix.launcher) + ".");
        return command;
    }
    // Proton is tried first and finds its prefix through the compat data folder; plain Wine is
    // given the prefix folder itself in WINEPREFIX.
    if (!runner.proton.empty()) {
        command.argv = {runner.proton.string(), "run", executable.string()};
        command.environment = {{"STEAM_COMPAT_DATA_PATH", runner.compatData.string()},
                               {"STEAM_COMPAT_CLIENT_INSTALL_PATH", runner.steamRoot.string()}};
    } else {
        command.argv = {runner.wine.string(), executable.string()};
        command.environment = {{"WINEPREFIX", game.prefix.folder.string()}};
    }
    command.ok = true;
    return command;
}

ExecutableCheck checkExecutable(const std::filesystem::path& gameFolder, const BlockingCheck& blocking) {
    ExecutableCheck check;
    check.executable = launcherIn(gameFolder);
    platform::FileStatus st;
    // With Follow::no a symbolic link is described as itself, which the isLink() test below
    // depends on. Any non-zero result counts as absent.
    if (platform::statPath(check.executable, st, platform::Follow::no) != 0) {
        check.message = trUtf8("RAGEPluginHook.exe is not in the game folder. It is included in the Corvane download.");
        return check;
    }
    if (st.isFolder() || st.isLink() || !st.isFile() || st.size == 0) {
        check.message = trUtf8("RAGEPluginHook.exe in the game folder is not an ordinary program file.");
        return check;
    }
    // An empty std::function throws when called, so it is tested first and the built-in check
    // takes its place. The text is also the verdict: empty means nothing blocks the folder.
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
    const PrefixCommand command = commandFor(gameFolder, check.executable);
    if (!command.ok) {
        result.message = command.message;
        return result;
    }
    int pid = 0;
    platform::StartOptions options;
    options.environment = command.environment;
    // The wait, in milliseconds, in which an early failure of the new process still counts as a
    // failed start.
    options.watchMilliseconds = 400;
    const std::error_code ec = platform::startProgram(command.argv, gameFolder, pid, options);
    if (ec) {
        // A cancelled start gets its own wording; every other error shares one general message.
        result.message = platform::toWinError(ec) == platform::kErrCancelled
                             ? trUtf8("The start was cancelled.")
                             : trUtf8("RAGEPluginHook.exe could not be started.");
        return result;
    }
    result.started = true;
    // Reached only after a start without error, so the 0 set above is never reported as the id of
    // a started process.
    result.processId = static_cast<std::uint32_t>(pid);
    return result;
}

}  // namespace rphstart
