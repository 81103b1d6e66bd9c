#pragma once
// Preparing one key change: whether a scanned setting may get a new key, and
// the complete new text of its settings file, which differs from the old one
// only in the bytes of that one value. Nothing is written.
#include <filesystem>
#include <string>

#include "repair/hotkey_scan.h"

namespace hotkeys {

struct PreparedChange {
    bool ok = false;
    std::string error;       // the user's reason when not ok
    bool unchanged = false;  // the setting already has exactly this key
    std::string file;        // the setting's relative path, always filled
    std::string oldText;     // the file as read by this call
    std::string newText;
};

PreparedChange prepareChange(const std::filesystem::path& gameFolder, const KeySetting& setting,
                             const std::string& newKey);

// The files a key change may touch: "corvane/keys.ini", "scripthookvdotnet.ini"
// and the ini files directly in "plugins" or "plugins/corvane" (any case).
bool isKeySettingsFile(const std::string& file);

// Reads the settings file named by a relative path below the game folder,
// matching names without regard to case and refusing a link on any component
// from the game folder down, twins that differ only in case, files that are
// no regular file, over 4 MiB or no text. On success `full` is the file's path.
bool readSettingsFile(const std::filesystem::path& gameFolder, const std::string& file, std::string& text,
                      std::filesystem::path* full = nullptr);

}  // namespace hotkeys
