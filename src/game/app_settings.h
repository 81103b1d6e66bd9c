#pragma once
// The application's own settings in the settings store, with the command-line
// overrides of one run ("--game-dir", "--snapshot-dir"), which are never
// written back.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace settings {

struct AppSettings {
    std::filesystem::path gameDir;
    std::vector<std::filesystem::path> gameDirs;
    std::filesystem::path snapshotDir;
    bool snapshotBeforeInstall = true;
    bool safetySnapshotBeforeRestore = true;
    std::int32_t repairSnapshotDays = 30;
    bool gameDirFromArgs = false;
    bool snapshotDirFromArgs = false;
};

// The Settings view's values, handed to the main window when the user saves.
struct SettingsValues {
    std::filesystem::path gameDir;
    std::filesystem::path snapshotDir;
    bool snapshotBeforeInstall = true;
    bool safetySnapshotBeforeRestore = true;
    std::int32_t repairSnapshotDays = 30;
    std::string language;  // UTF-8
    std::string apiKey;    // UTF-8: the police-mod community site's API key
    std::string theme = "dark";
};

// Reads the store and applies the overrides of `args` (the whole command line).
AppSettings loadSettings(const std::vector<std::string>& args);

// Writes the store (folders from the command line left out) and saves it;
// false when it could not be saved (settings::saveStore).
bool saveSettings(const AppSettings& values);

}  // namespace settings
