#pragma once
// Starting the game through RAGE Plugin Hook: its launcher "RAGEPluginHook.exe"
// in the game folder, an ordinary program file, started with the game folder
// as its working folder while nothing blocks the folder. On this platform the
// launcher is opened with the command that opens Windows executables (an
// argument vector, never a shell; see platform/launcher.h).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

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

ExecutableCheck checkExecutable(const std::filesystem::path& gameFolder, const BlockingCheck& blocking = {});
StartResult start(const std::filesystem::path& gameFolder, const BlockingCheck& blocking = {});

}  // namespace rphstart
