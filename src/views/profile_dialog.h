#pragma once
// The "Mod profiles" dialog of the Snapshots view: the profiles of the
// snapshot folder (read by the view beforehand), with the one in use for the
// game folder; it ends with one chosen action and reads and changes nothing
// itself (the view carries the action out).
#include <cstdint>
#include <filesystem>
#include <string>

#include "snapshots/profiles.h"

class wxWindow;

// The list of profiles as read off the window's thread before the dialog.
struct ProfileListing {
    profiles::ProfileList list;
    bool loaded = false;
    std::string error;  // why the list could not be read
};

struct ProfileChoice {
    std::int32_t action = 0;  // 0 nothing, 1 save as a new profile, 2 switch, 3 remove
    std::string name;         // UTF-8
};

ProfileChoice showProfileDialog(wxWindow* parent, const ProfileListing& listing,
                                const std::filesystem::path& gameFolder);
