#pragma once
// Starting the game through RAGE Plugin Hook: its launcher "RAGEPluginHook.exe"
// in the game folder, an ordinary program file, started with the game folder
// as its working folder while nothing blocks the folder.
//
// On this platform the launcher runs in the game's own Wine or Proton prefix
// (game/game_prefix.h) with what runs that prefix: for Steam, `proton run`
// of the Proton build that Steam recorded for compatdata/271590, with
// STEAM_COMPAT_DATA_PATH and STEAM_COMPAT_CLIENT_INSTALL_PATH; for a Wine,
// Heroic, Lutris or Bottles prefix, the Wine that the launcher names, with
// WINEPREFIX. When the prefix or its Wine is not known, nothing is started
// (never the system's Wine in a prefix of its own) and the message says what
// to do instead. "Started" means the process runs: one that fails within the
// first moments is reported as not started.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace rphstart {

struct ExecutableCheck {
    bool ok = false;
    std::string message;  // translated; empty when ok
    std::filesystem::path executable;
};

struct StartResult {
    bool started = false;
    std::uint32_t processId = 0;
    std::string message;  // translated; empty when started
};

// From a game folder to the text of what blocks it; empty when nothing does.
using BlockingCheck = std::function<std::string(const std::filesystem::path&)>;

// The command that runs `executable` in the game's prefix; on Windows, where
// no prefix is needed, the executable itself.
struct PrefixCommand {
    bool ok = false;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string message;  // translated; why not and what to do, when not ok
};
PrefixCommand commandFor(const std::filesystem::path& gameFolder, const std::filesystem::path& executable);

ExecutableCheck checkExecutable(const std::filesystem::path& gameFolder, const BlockingCheck& blocking = {});
StartResult start(const std::filesystem::path& gameFolder, const BlockingCheck& blocking = {});

}  // namespace rphstart
