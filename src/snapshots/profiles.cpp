/*
 * Keeps a list of named mod profiles in a JSON file below the snapshot folder, where each profile
 * points to a snapshot by name. Saving a profile takes a snapshot of the game folder and adds an
 * entry; switching restores the target's snapshot and points the profile being left at the state
 * saved just before. Both load the list, let the SnapshotManager do the file work and write the
 * list back. The list names no active profile while a restore runs, so an interrupted switch
 * cannot leave a wrong one recorded.
 */
#include "snapshots/profiles.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/durable.h"
#include "platform/fs.h"
#include "platform/jsontext.h"

namespace fs = std::filesystem;

namespace profiles {

namespace {

// 16 << 20 is 16777216 bytes; loadProfiles refuses a longer list instead of parsing the part that
// fits.
constexpr std::uint64_t kMaxListBytes = 16u << 20;

std::string readRefusal(const fs::path& snapshotDir) {
    return trUtf8("The list of mod profiles could not be read: ") + profilesFilePath(snapshotDir).string();
}

std::string saveRefusal(const fs::path& snapshotDir) {
    return trUtf8("The list of mod profiles could not be saved: ") + profilesFilePath(snapshotDir).string();
}

// Makes "/games/x/" and "/games/./x" equal to "/games/x". A trailing slash survives
// lexically_normal as an empty file name, and parent_path drops it. The root "/" has no relative
// part and is kept as it is.
fs::path normalFolder(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (n.has_relative_path() && !n.has_filename()) n = n.parent_path();
    return n;
}

}  // namespace

fs::path profilesFilePath(const fs::path& snapshotDir) { return snapshotDir / "_profiles" / "profiles.json"; }

// The length is counted in bytes, so 30 two-byte UTF-8 letters fill the limit of 60. Loading
// applies the same test as saving, so tightening it makes existing lists with such names
// unreadable.
bool isValidProfileName(const std::string& name) {
    if (name.empty() || name.size() > 60 || name.front() == ' ' || name.back() == ' ' || name.back() == '.')
        return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || std::string_view("\"*/:<>?\\|").find(ch) != std::string_view::npos) return false;
    }
    return true;
}

// "My mods" becomes "profile_My_mods_" followed by the time. "a b" and "a_b" give the same stem,
// so the time and uniquePath have to tell them apart.
std::string makeProfileSnapshotName(const fs::path& snapshotDir, const std::string& name) {
    std::string copy = name;
    std::replace(copy.begin(), copy.end(), ' ', '_');
    return uniquePath(snapshotDir / fs::u8path("profile_" + copy + "_" + makeTimestamp())).filename().string();
}

// Compares text only, after normalFolder: the disk is not asked, so a symbolic link and its target
// count as different folders.
bool samePathNoCase(const fs::path& a, const fs::path& b) { return normalFolder(a) == normalFolder(b); }

bool writeViaNewFile(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return false;
    fs::path side = path;
    // += extends the file name to "profiles.json.new", where / would have added a component. The
    // side file thus stays in the same folder, and a rename there does not cross file systems.
    side += ".new";
    platform::DurableWriteOptions options;
    options.sideName = uniquePath(side).filename().string();
    return !platform::writeFileDurably(path, text, options);
}

std::string profilesText(const ProfileList& list) {
    nlohmann::json j = nlohmann::json::object();
    j["active"] = list.active;
    j["format"] = 1;
    j["gameDir"] = list.gameDir;
    nlohmann::json arr = nlohmann::json::array();
    for (const Profile& p : list.profiles) {
        nlohmann::json o = nlohmann::json::object();
        o["name"] = p.name;
        o["owned"] = p.owned;
        o["saved"] = p.saved;
        o["snapshot"] = p.snapshot;
        arr.push_back(std::move(o));
    }
    j["profiles"] = std::move(arr);
    // With the default handler dump throws on bytes that are not UTF-8, which a folder path may
    // contain on Linux; replace writes a substitute character instead.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A list that does not exist yet is an empty list and a success, so the first save needs no
// special case. Other trouble gives false, a message and an empty list, never the entries read so
// far. Callers stop on false and so do not overwrite a list they could not read.
bool loadProfiles(const fs::path& snapshotDir, ProfileList& list, std::string& message) {
    list = ProfileList{};
    message.clear();
    const fs::path file = profilesFilePath(snapshotDir);
    auto refuse = [&]() {
        list = ProfileList{};
        message = readRefusal(snapshotDir);
        return false;
    };
    platform::FileStatus st;
    int err = platform::statPath(file, st, platform::Follow::no);
    if (err != 0) {
        if (err == ENOENT || err == ENOTDIR) return true;
        return refuse();
    }
    if (st.isLink() || !st.isFile()) return refuse();
    platform::UniqueFd fd = platform::openPath(file, platform::Open::read | platform::Open::noFollow, err);
    std::string text;
    bool truncated = false;
    if (!fd || !readTextFd(fd.get(), kMaxListBytes, text, &truncated) || truncated) return refuse();
    nlohmann::json j;
    if (!platform::parseJsonLimited(text, j) || !j.is_object()) return refuse();
    // A missing key is accepted and leaves the default; a key of the wrong type refuses the file.
    const auto optionalString = [](const nlohmann::json& o, const char* key, std::string& out) {
        if (!o.contains(key)) return true;
        if (!o[key].is_string()) return false;
        out = o[key].get<std::string>();
        return true;
    };
    // is_number_integer is true for negative numbers too, so the unsigned test is what refuses -1.
    // 1.0 and "1" fail as well, being no integers in the JSON.
    if (!j.contains("format") || !j["format"].is_number_integer() || !j["format"].is_number_unsigned() ||
        j["format"].get<std::uint64_t>() != 1)
        return refuse();
    if (!j.contains("profiles") || !j["profiles"].is_array()) return refuse();
    if (!optionalString(j, "gameDir", list.gameDir) || !optionalString(j, "active", list.active)) return refuse();
    for (const auto& e : j["profiles"]) {
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("snapshot") ||
            !e["snapshot"].is_string())
            return refuse();
        Profile p;
        p.name = e["name"].get<std::string>();
        p.snapshot = e["snapshot"].get<std::string>();
        if (e.contains("owned")) {
            if (!e["owned"].is_boolean()) return refuse();
            p.owned = e["owned"].get<bool>();
        }
        if (!optionalString(e, "saved", p.saved)) return refuse();
        // The snapshot name reaches restore and remove: it must be one the store would make.
        if (!isValidProfileName(p.name) || p.snapshot.empty() || !snapshotNameRefusal(p.snapshot).empty() ||
            findProfile(list, p.name))
            return refuse();
        // Added only after the tests, so the duplicate search above sees earlier entries only. A
        // second profile of the same name refuses the whole list, since names are the only key for
        // finding a profile.
        list.profiles.push_back(std::move(p));
    }
    // An active name without an entry is dropped rather than refused; the profiles themselves
    // remain usable.
    if (!list.active.empty() && !findProfile(list, list.active)) list.active.clear();
    return true;
}

bool saveProfiles(const fs::path& snapshotDir, const ProfileList& list, std::string& message) {
    message.clear();
    if (!writeViaNewFile(profilesFilePath(snapshotDir), profilesText(list))) {
        message = saveRefusal(snapshotDir);
        return false;
    }
    return true;
}

// The pointer goes into the vector, so adding or erasing profiles makes it invalid. Names are
// compared byte for byte, and null means there is none.
const Profile* findProfile(const ProfileList& list, const std::string& name) {
    for (const Profile& p : list.profiles)
        if (p.name == name) return &p;
    return nullptr;
}

Profile* findProfile(ProfileList& list, const std::string& name) {
    // Casting const away is permitted because the list came in as non-const; the search itself
    // exists only once.
    return const_cast<Profile*>(findProfile(static_cast<const ProfileList&>(list), name));
}

// Takes out the list entry only; the snapshot it named stays in the store.
bool removeProfile(const fs::path& snapshotDir, const std::string& name, std::string& message) {
    ProfileList list;
    if (!loadProfiles(snapshotDir, list, message)) return false;
    const auto it = std::find_if(list.profiles.begin(), list.profiles.end(),
                                 [&](const Profile& p) { return p.name == name; });
    if (it == list.profiles.end()) {
        message = trUtf8("There is no profile with that name.");
        return false;
    }
    list.profiles.erase(it);
    if (list.active == name) list.active.clear();
    return saveProfiles(snapshotDir, list, message);
}

// One list serves one snapshot folder but remembers a single game folder. For another game folder
// the answer is empty, as if no profile were in use there.
std::string activeProfileFor(const ProfileList& list, const fs::path& gameDir) {
    if (list.gameDir.empty() || !samePathNoCase(fs::u8path(list.gameDir), gameDir)) return {};
    return list.active;
}

Result saveCurrentAsProfile(SnapshotManager& manager, const std::string& name, const ProgressCallback& progress,
                            const std::atomic<bool>& cancel) {
    Result result;
    if (!isValidProfileName(name)) {
        result.message = trUtf8("A profile name is 1 to 60 characters and cannot contain / \\ : * ? \" < > |.");
        return result;
    }
    ProfileList list;
    if (!loadProfiles(manager.snapshotDir, list, result.message)) return result;
    // Tested before the snapshot is taken, so a name already in use costs no copying.
    if (findProfile(list, name)) {
        result.message = trUtf8("There is already a profile with that name.");
        return result;
    }
    const std::string snapshotName = makeProfileSnapshotName(manager.snapshotDir, name);
    SnapshotReport report;
    try {
        report = manager.create(snapshotName, progress, cancel, 0, "profile");
    } catch (const std::exception& e) {
        result.message = e.what();
        return result;
    }
    if (report.cancelled) {
        result.cancelled = true;
        return result;
    }
    // A snapshot with gaps would make a later switch to this profile incomplete, so a single
    // problem is enough to keep it out of the list.
    if (!report.problems.empty()) {
        result.message = trUtf8("The profile was not saved, because some files could not be saved. First problem: ") +
                         report.problems.front();
        return result;
    }
    // The false marks the snapshot as not owned: switchToProfile removes only owned ones, so a
    // snapshot the user asked for survives when the profile moves on to a newer one. The stored
    // name is the one the report gives.
    list.profiles.push_back(Profile{name, report.name, false, makeTimestamp()});
    list.active = name;
    list.gameDir = manager.gameDir.string();
    if (!saveProfiles(manager.snapshotDir, list, result.message)) return result;
    result.snapshot = report.name;
    result.ok = true;
    return result;
}

// Clears the folder into which a restore moved files that were in its way. A file is deleted only
// if the safety snapshot holds a copy of the same size and digest; other files stay and are
// counted in movedKept.
void switchRestoreFiles(SnapshotManager& manager, const std::string& safetySnapshot, const fs::path& movedFolder,
                        Result& result) {
    if (movedFolder.empty()) return;
    std::error_code ec;
    // symlink_status does not follow links, so a link standing in for the folder ends the work
    // here.
    if (fs::symlink_status(movedFolder, ec).type() != fs::file_type::directory) return;
    std::vector<fs::path> folders, files;
    // Paths are collected first and removed later, because what a directory iterator returns for
    // entries deleted during the walk is not specified. An error ends the walk, and only what was
    // found up to then is handled.
    for (fs::recursive_directory_iterator it(movedFolder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        const fs::file_type type = it->symlink_status(sec).type();
        if (type == fs::file_type::symlink) {
            ++result.movedKept;
            continue;
        }
        if (type == fs::file_type::directory)
            folders.push_back(it->path());
        else if (type == fs::file_type::regular)
            files.push_back(it->path());
        else
            ++result.movedKept;  // a pipe or the like moved out of a saved file's way
    }
    for (const fs::path& file : files) {
        // A file "mods/a.pak" below the moved folder gives exactly that text, with "/" separators,
        // as its path in the safety snapshot.
        const std::string rel = file.lexically_relative(movedFolder).generic_string();
        fs::path saved;
        std::uint64_t savedSize = 0;
        std::string error;
        bool same = false;
        if (manager.restoreFiles(safetySnapshot, rel, saved, savedSize, error)) {
            std::error_code sec;
            const std::uint64_t size = fs::file_size(file, sec);
            // Comparing sizes first saves hashing two files that cannot be equal.
            if (!sec && size == savedSize) {
                const std::string a = sha256FileHex(file), b = sha256FileHex(saved);
                // An empty digest counts as a failure; without this test two failed reads would
                // compare as equal and the file would be deleted.
                same = !a.empty() && a == b;
            }
        }
        if (same && platform::removeFile(file) == 0)
            ++result.movedRemoved;
        else
            ++result.movedKept;
    }
    // A child's path is longer than its parent's, so sorting by length empties the tree from
    // below: "m/a/b" goes before "m/a", and the moved folder itself comes last.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
    for (const fs::path& f : folders) platform::removeFolder(f);
    platform::removeFolder(movedFolder);
}

// First come the refusals, which leave the disk untouched, then the list without an active
// profile, the restore, the final list, and only then the removal of files and snapshots no longer
// needed. Keep this order: whatever is deleted at the end must no longer be named by the list on
// disk.
Result switchToProfile(SnapshotManager& manager, const std::string& name, const ProgressCallback& progress,
                       const std::atomic<bool>& cancel, bool restoreOtherInstallation) {
    Result result;
    const fs::path& snaps = manager.snapshotDir;
    ProfileList list;
    if (!loadProfiles(snaps, list, result.message)) return result;
    const Profile* target = findProfile(list, name);
    if (!target) {
        result.message = trUtf8("There is no profile with that name.");
        return result;
    }
    const std::string targetSnapshot = target->snapshot;
    // Empty when the list belongs to another game folder, so a profile active there can still be
    // switched to here.
    const std::string current = activeProfileFor(list, manager.gameDir);
    if (current == name) {
        result.message = trUtf8("That profile is already in use.");
        return result;
    }
    if (manager.readPendingRestore().exists) {
        result.message =
            trUtf8("An earlier restore did not finish. Deal with it in the Snapshots view before switching profile.");
        return result;
    }
    if (!manager.isComplete(targetSnapshot)) {
        result.message =
            trUtf8("The profile's snapshot is missing or incomplete, so the profile cannot be used: ") + targetSnapshot;
        return result;
    }
    // No profile is "in use" while the folder may be half switched.
    if (!list.active.empty()) {
        // Works on a copy, because `list` must keep the old active name for going back after an
        // exception.
        ProfileList cleared = list;
        cleared.active.clear();
        if (!saveProfiles(snaps, cleared, result.message)) return result;
    }
    RestoreOptions options;
    options.saveCurrentFirst = true;
    options.moveAddedFiles = true;
    options.restoreOtherInstallation = restoreOtherInstallation;
    try {
        result.restore = manager.restore(targetSnapshot, options, progress, cancel);
    } catch (const std::exception& e) {
        result.message = e.what();
        // Nothing was changed: the list goes back to what it said.
        std::string ignored;
        // The outcome of this save is dropped so that the message of the failed restore is the one
        // reported.
        if (!list.active.empty()) saveProfiles(snaps, list, ignored);
        return result;
    }
    const RestoreReport& report = result.restore;
    result.cancelled = report.cancelled;
    result.snapshot = targetSnapshot;
    const bool finished = !report.cancelled && report.failures.empty();

    std::string oldSnapshot;
    bool oldOwned = false;
    // Points into list.profiles. Nothing is added or erased from here on, so it stays valid up to
    // its last use below.
    Profile* previous = current.empty() ? nullptr : findProfile(list, current);
    if (previous) {
        std::string state;
        // Say A with snapshot s1 is left for B with s2. If the restore saved the folder as s3, A
        // now points to s3 and owns it, even if the restore did not finish. If there is no safety
        // snapshot and the restore finished, A shares s2 with B and owns nothing.
        if (!report.safetySnapshot.empty())
            state = report.safetySnapshot;
        else if (finished)
            state = targetSnapshot;
        if (!state.empty() && state != previous->snapshot) {
            oldSnapshot = previous->snapshot;
            oldOwned = previous->owned;
            previous->snapshot = state;
            previous->owned = state == report.safetySnapshot;
            previous->saved = makeTimestamp();
            result.updatedProfile = previous->name;
        }
    }
    // Only a finished restore puts a profile in use; an unfinished one leaves none.
    list.active = finished ? name : std::string();
    list.gameDir = manager.gameDir.string();
    std::string saveMessage;
    // Must succeed before the clean-up below: the old snapshot may go only when the stored list no
    // longer names it.
    if (!saveProfiles(snaps, list, saveMessage)) {
        result.message = trUtf8("The game folder was switched, but the list of mod profiles could not be saved. ") +
                         saveMessage;
        return result;
    }
    if (!finished) {
        if (!result.cancelled)
            result.message =
                trUtf8("The switch did not finish. The game folder may be partly switched; see the Snapshots view.");
        return result;
    }
    if (report.movedAway != 0 && !report.safetySnapshot.empty())
        switchRestoreFiles(manager, report.safetySnapshot, report.movedFolder, result);
    // The old snapshot is removed only if the profile owned it and its replacement is complete, so
    // the profile is never left without a usable state.
    if (!oldSnapshot.empty() && oldOwned && manager.readKind(oldSnapshot) == 1 && previous &&
        manager.isComplete(previous->snapshot)) {
        const bool referenced = std::any_of(list.profiles.begin(), list.profiles.end(),
                                            [&](const Profile& p) { return p.snapshot == oldSnapshot; });
        std::string error;
        // Two profiles can share one snapshot, hence the search above. A failed removal does not
        // fail the switch; removedSnapshot is just not set.
        if (!referenced && manager.remove(oldSnapshot, error)) result.removedSnapshot = oldSnapshot;
    }
    result.ok = true;
    return result;
}

}  // namespace profiles
