#pragma once
// The "Mod profiles" dialog of the Snapshots view: the profiles of the
// snapshot folder, with the one in use for the game folder; it ends with one
// chosen action and changes nothing itself (the view carries the action out).
#include <cstdint>
#include <filesystem>
#include <string>

class wxWindow;

struct ProfileChoice {
    std::int32_t action = 0;  // 0 nothing, 1 save as a new profile, 2 switch, 3 remove
    std::string name;         // UTF-8
};

ProfileChoice showProfileDialog(wxWindow* parent, const std::filesystem::path& snapshotFolder,
                                const std::filesystem::path& gameFolder);
