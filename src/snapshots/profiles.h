#pragma once
// Mod profiles: named snapshots of the whole game folder that the user can
// switch between. The list lives in "_profiles/profiles.json" of the snapshot
// folder; saving a profile takes a manual snapshot, switching restores the
// profile's snapshot after saving the current state as the profile left.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "snapshots/snapshot_manager.h"

namespace profiles {

struct Profile {
    std::string name;
    std::string snapshot;
    bool owned = false;
    std::string saved;
};

struct ProfileList {
    std::string gameDir;
    std::string active;
    std::vector<Profile> profiles;
};

struct Result {
    bool ok = false;
    bool cancelled = false;
    std::string message;
    std::string snapshot;
    RestoreReport restore;
    std::string updatedProfile;
    std::uint64_t movedRemoved = 0;
    std::uint64_t movedKept = 0;
    std::string removedSnapshot;
};

std::filesystem::path profilesFilePath(const std::filesystem::path& snapshotDir);
bool isValidProfileName(const std::string& name);
std::string makeProfileSnapshotName(const std::filesystem::path& snapshotDir, const std::string& name);
// Two game folder paths name the same folder: compared after lexical
// normalisation, exactly (Linux folders may differ only in letter case).
bool samePathNoCase(const std::filesystem::path& a, const std::filesystem::path& b);
// Writes the text through a side file "<name>.new" (the next free variant of
// it), flushed and moved over the path; the folder is flushed after.
bool writeViaNewFile(const std::filesystem::path& path, const std::string& text);

bool loadProfiles(const std::filesystem::path& snapshotDir, ProfileList& list, std::string& message);
bool saveProfiles(const std::filesystem::path& snapshotDir, const ProfileList& list, std::string& message);
bool removeProfile(const std::filesystem::path& snapshotDir, const std::string& name, std::string& message);
const Profile* findProfile(const ProfileList& list, const std::string& name);
Profile* findProfile(ProfileList& list, const std::string& name);
std::string activeProfileFor(const ProfileList& list, const std::filesystem::path& gameDir);
// The text of "profiles.json" for a list.
std::string profilesText(const ProfileList& list);

Result saveCurrentAsProfile(SnapshotManager& manager, const std::string& name, const ProgressCallback& progress,
                            const std::atomic<bool>& cancel);
Result switchToProfile(SnapshotManager& manager, const std::string& name, const ProgressCallback& progress,
                       const std::atomic<bool>& cancel, bool restoreOtherInstallation);
void switchRestoreFiles(SnapshotManager& manager, const std::string& safetySnapshot,
                        const std::filesystem::path& movedFolder, Result& result);

}  // namespace profiles
