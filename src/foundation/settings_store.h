#pragma once
// The program's settings store and per-user data folder.
//
// The settings are one process-wide key-value store of the toolkit
// (wxConfigBase::Get). The start-up chooses it before anything reads it: the
// file named by "--config-file" when that option is given, otherwise the file
// "vintrel.ini" in the per-user settings folder. Both are wxFileConfig files;
// nothing here needs a window.
#include <filesystem>
#include <string>
#include <vector>

namespace settings {

// The value of `option` on the command line: the argument after the first
// argument that equals it exactly, or nothing when it is missing or last.
bool commandLineValue(const std::vector<std::string>& args, const std::string& option, std::string& value);

// True when `option` stands on the command line (matched exactly).
bool commandLineHas(const std::vector<std::string>& args, const std::string& option);

// The default store's file: "vintrel.ini" in the per-user settings folder.
std::filesystem::path defaultSettingsFilePath();

// Makes the store of the file `file` (created at the first flush) the
// process-wide one, replacing and deleting any earlier one.
void useSettingsFile(const std::filesystem::path& file);

// Chooses the store from the command line ("--config-file" or the default).
void chooseSettingsStore(const std::vector<std::string>& args);

// The per-user local data folder of the program (not created here).
std::filesystem::path userDataFolder();

}  // namespace settings
