// Mod profiles: the list file, its refusals, saving and switching.
#include <gtest/gtest.h>

#include <map>

#include "snapshots/profiles.h"
#include "store_fixture.h"
#include "foundation/fileops.h"
#include "support/archives.h"
#include "support/crash.h"
#include "support/links.h"

namespace {

namespace fs = std::filesystem;
using namespace profiles;
using storetest::Store;

// Maps the relative path of each regular file to its bytes, with forward slashes in the keys, so
// two states of a folder can be compared with ==. Folders are not entered, so an empty folder left
// behind makes no difference.
std::map<std::string, std::string> gameFiles(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).generic_string();
        // rfind with start 0 can match only at the front, so this skips whatever begins with
        // .vintrel at the top of the root. Files there could otherwise make equal game folders
        // compare as different.
        if (rel.rfind(".vintrel", 0) == 0) continue;
        if (it->is_regular_file()) out[rel] = testsupport::readAll(it->path());
    }
    return out;
}

TEST(ProfileList, FileBytesAndRoundTrip) {
    Store s;
    ProfileList list;
    std::string msg;
    // Loading before a list file exists succeeds and gives an empty list, so callers need no
    // special case for a first run.
    ASSERT_TRUE(loadProfiles(s.snaps, list, msg));
    EXPECT_TRUE(list.profiles.empty());
    list.gameDir = "/games/GTA V";
    list.active = "Pölice";
    list.profiles.push_back({"Pölice", "profile_Pölice_20250314_093005", false, "20250314_093005"});
    list.profiles.push_back({"clean", "20250315_100000", true, ""});
    ASSERT_TRUE(saveProfiles(s.snaps, list, msg)) << msg;
    // The expected text fixes the layout: keys in alphabetical order, two spaces per level, no
    // line break at the end, and ö written as itself, not as an escape.
    EXPECT_EQ(testsupport::readAll(profilesFilePath(s.snaps)),
              "{\n  \"active\": \"Pölice\",\n  \"format\": 1,\n  \"gameDir\": \"/games/GTA V\",\n  \"profiles\": [\n"
              "    {\n      \"name\": \"Pölice\",\n      \"owned\": false,\n      \"saved\": \"20250314_093005\",\n"
              "      \"snapshot\": \"profile_Pölice_20250314_093005\"\n    },\n"
              "    {\n      \"name\": \"clean\",\n      \"owned\": true,\n      \"saved\": \"\",\n"
              "      \"snapshot\": \"20250315_100000\"\n    }\n  ]\n}");
    EXPECT_EQ(std::vector<std::string>{"profiles.json"}, [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(s.snaps / "_profiles")) names.push_back(e.path().filename().string());
        return names;
    }());
    ProfileList back;
    ASSERT_TRUE(loadProfiles(s.snaps, back, msg));
    EXPECT_EQ(back.active, "Pölice");
    ASSERT_EQ(back.profiles.size(), 2u);
    EXPECT_TRUE(back.profiles[1].owned);
    // The active profile counts only for the game folder in the list. A slash at the end is
    // ignored, but other letter case or another folder gives an empty name.
    EXPECT_EQ(activeProfileFor(back, "/games/GTA V/"), "Pölice");
    EXPECT_EQ(activeProfileFor(back, "/games/gta v"), "");
    EXPECT_EQ(activeProfileFor(back, "/games/other"), "");

    // A side file left by a crash is not read; the next write takes the next free side name.
    testsupport::writeBytes(s.snaps / "_profiles" / "profiles.json.new", "junk");
    ASSERT_TRUE(removeProfile(s.snaps, "Pölice", msg)) << msg;
    ASSERT_TRUE(loadProfiles(s.snaps, back, msg));
    // Pölice was the active profile, so its removal must also clear active; otherwise the list
    // would name a profile it no longer holds.
    EXPECT_EQ(back.active, "");
    EXPECT_EQ(back.profiles.size(), 1u);
    EXPECT_EQ(testsupport::readAll(s.snaps / "_profiles" / "profiles.json.new"), "junk");
    EXPECT_FALSE(removeProfile(s.snaps, "nope", msg));
    EXPECT_EQ(msg, "There is no profile with that name.");
}

TEST(ProfileList, RefusedFiles) {
    const std::string ok = R"({"format": 1, "profiles": [{"name": "a", "snapshot": "s1"}]})";
    // Each text breaks one rule, so a failure points at that rule. The format must be the integer
    // 1, so 1.0 is refused too. A snapshot must be a plain folder name, so a path that climbs up
    // and a name with a leading underscore both fail.
    const std::string refused[] = {
        R"({"format": 2, "profiles": []})",
        R"({"profiles": []})",
        R"({"format": 1})",
        R"({"format": 1, "profiles": {}})",
        R"({"format": 1.0, "profiles": []})",
        R"({"format": 1, "profiles": [{"name": ")" + std::string(61, 'n') + R"(", "snapshot": "s"}]})",
        R"({"format": 1, "profiles": [{"name": "a.", "snapshot": "s"}]})",
        R"({"format": 1, "profiles": [{"name": "a:b", "snapshot": "s"}]})",
        R"({"format": 1, "profiles": [{"name": " a", "snapshot": "s"}]})",
        R"({"format": 1, "profiles": [{"name": "a", "snapshot": ""}]})",
        R"({"format": 1, "profiles": [{"name": "a", "snapshot": "../../etc"}]})",
        R"({"format": 1, "profiles": [{"name": "a", "snapshot": "_repair"}]})",
        R"({"format": 1, "profiles": [{"name": "a", "snapshot": "s"}, {"name": "a", "snapshot": "t"}]})",
        R"({"format": 1, "profiles": [{"name": "a", "snapshot": "s", "owned": 1}]})",
        R"({"format": 1, "active": 3, "profiles": []})",
        R"({"format": 1, "profiles": []} // c)",
        "[1]",
    };
    Store s;
    std::string msg;
    ProfileList list;
    const std::string expected = "The list of mod profiles could not be read: " + profilesFilePath(s.snaps).string();
    for (const std::string& text : refused) {
        testsupport::writeBytes(profilesFilePath(s.snaps), text);
        EXPECT_FALSE(loadProfiles(s.snaps, list, msg)) << text;
        EXPECT_EQ(msg, expected);
        // Removing from an unreadable list fails with the loader's message even for a name that
        // appears in the text, so a damaged list is not taken for an empty one.
        EXPECT_FALSE(removeProfile(s.snaps, "a", msg));
        EXPECT_EQ(msg, expected);
    }
    // This list is at the edge of what is accepted: a and A are two names, 60 characters is the
    // longest name, and an active name that no profile has is loaded as empty instead of failing
    // the file.
    testsupport::writeBytes(profilesFilePath(s.snaps),
                            R"({"format": 1, "active": "gone", "profiles": [{"name": "a", "snapshot": "s1"},)"
                            R"( {"name": "A", "snapshot": "s2"}, {"name": ")" + std::string(60, 'n') +
                                R"(", "snapshot": "s3"}]})");
    ASSERT_TRUE(loadProfiles(s.snaps, list, msg)) << msg;
    EXPECT_EQ(list.active, "");
    EXPECT_EQ(list.profiles.size(), 3u);
    // A link is refused even when it names a good file.
    testsupport::writeBytes(s.dir / "elsewhere.json", ok);
    fs::remove(profilesFilePath(s.snaps));
    ASSERT_TRUE(testsupport::makeLink(s.dir / "elsewhere.json", profilesFilePath(s.snaps)));
    EXPECT_FALSE(loadProfiles(s.snaps, list, msg));
}

TEST(ProfileList, NamesAndSnapshotNames) {
    EXPECT_TRUE(isValidProfileName(std::string(60, 'x')));
    EXPECT_FALSE(isValidProfileName(std::string(61, 'x')));
    EXPECT_FALSE(isValidProfileName(""));
    EXPECT_FALSE(isValidProfileName("a "));
    EXPECT_FALSE(isValidProfileName("a\x01"));
    EXPECT_TRUE(isValidProfileName("Полиция"));
    Store s;
    const std::string n = makeProfileSnapshotName(s.snaps, "My mods");
    EXPECT_EQ(n.rfind("profile_My_mods_", 0), 0u);
    // The 15 characters after the prefix are the time stamp: 8 digits, an underscore and 6 digits,
    // as in 20250314_093005. The space in the profile name became an underscore.
    EXPECT_EQ(n.size(), std::string("profile_My_mods_").size() + 15);
    fs::create_directories(s.snaps / n);
    const std::string second = makeProfileSnapshotName(s.snaps, "My mods");
    // The suffix is needed only when both names carry the same second. If the clock moved on
    // between the calls, the second name is as long as the first and the check is skipped, so the
    // test does not depend on timing.
    if (second.size() == n.size() + 2) EXPECT_EQ(second, n + "_2");
}

TEST(ProfileSwitch, SaveSwitchAndBackDeletesTheReplacedOwnedSnapshot) {
    Store s;
    s.write("GTA5.exe", "game");
    s.write("mods/police.asi", "police");
    SnapshotManager store = s.manager();
    Result a = saveCurrentAsProfile(store, "Police", {}, s.noCancel);
    ASSERT_TRUE(a.ok) << a.message;
    EXPECT_EQ(saveCurrentAsProfile(store, "Police", {}, s.noCancel).message,
              "There is already a profile with that name.");
    EXPECT_EQ(saveCurrentAsProfile(store, "a/b", {}, s.noCancel).message,
              "A profile name is 1 to 60 characters and cannot contain / \\ : * ? \" < > |.");
    const auto policeFiles = gameFiles(s.game);

    fs::remove(s.game / "mods/police.asi");
    s.write("mods/clean.txt", "clean");
    Result b = saveCurrentAsProfile(store, "Clean", {}, s.noCancel);
    ASSERT_TRUE(b.ok) << b.message;
    const auto cleanFiles = gameFiles(s.game);
    EXPECT_EQ(switchToProfile(store, "Clean", {}, s.noCancel, false).message, "That profile is already in use.");
    EXPECT_EQ(switchToProfile(store, "None", {}, s.noCancel, false).message, "There is no profile with that name.");

    // A user change while "Clean" is in use, then switch to Police.
    s.write("mods/clean.txt", "clean, changed");
    Result toA = switchToProfile(store, "Police", {}, s.noCancel, false);
    ASSERT_TRUE(toA.ok) << toA.message;
    // The switch saves the folder as it is before restoring, and Clean is pointed at that safety
    // snapshot. That is how the edit to clean.txt survives although Clean was saved without it.
    EXPECT_EQ(toA.updatedProfile, "Clean");
    EXPECT_EQ(gameFiles(s.game), policeFiles);
    // Clean's earlier snapshot came from saveCurrentAsProfile and is not owned, so nothing is
    // deleted when Clean moves to the new one.
    EXPECT_EQ(toA.removedSnapshot, "");
    ProfileList list;
    std::string msg;
    ASSERT_TRUE(loadProfiles(s.snaps, list, msg));
    EXPECT_EQ(list.active, "Police");
    const Profile* clean = findProfile(list, "Clean");
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->owned);
    EXPECT_EQ(clean->snapshot, toA.restore.safetySnapshot);
    const std::string firstSafety = clean->snapshot;

    // Back to Clean: the user's change returns.
    Result toB = switchToProfile(store, "Clean", {}, s.noCancel, false);
    ASSERT_TRUE(toB.ok) << toB.message;
    EXPECT_EQ(s.read("mods/clean.txt"), "clean, changed");
    EXPECT_EQ(toB.updatedProfile, "Police");
    EXPECT_EQ(toB.removedSnapshot, "");  // Police's first snapshot is manual

    // Leaving Clean again replaces its owned safety snapshot, which goes.
    s.write("mods/extra.asi", "extra");
    Result again = switchToProfile(store, "Police", {}, s.noCancel, false);
    ASSERT_TRUE(again.ok) << again.message;
    // Clean pointed at the owned snapshot from the first switch. Leaving it a second time gives it
    // a new safety snapshot, so the old one has no user left and is deleted.
    EXPECT_EQ(again.removedSnapshot, firstSafety);
    EXPECT_FALSE(fs::exists(s.snaps / firstSafety));
    // The added files were moved away, held unchanged by the safety snapshot and deleted.
    EXPECT_EQ(again.movedRemoved, 2u);  // clean.txt and extra.asi
    EXPECT_EQ(gameFiles(s.game), policeFiles);
    ASSERT_TRUE(loadProfiles(s.snaps, list, msg));
    for (const Profile& p : list.profiles) EXPECT_TRUE(store.isComplete(p.snapshot)) << p.snapshot;
}

TEST(ProfileSwitch, RefusalsBeforeTheGameFolderIsTouched) {
    Store s;
    s.write("GTA5.exe", "game");
    SnapshotManager store = s.manager();
    ASSERT_TRUE(saveCurrentAsProfile(store, "One", {}, s.noCancel).ok);
    ProfileList list;
    std::string msg;
    ASSERT_TRUE(loadProfiles(s.snaps, list, msg));
    // missing_snapshot is well formed, so the list saves and loads with it. That the folder does
    // not exist is found only when the switch is asked for.
    list.profiles.push_back({"Gone", "missing_snapshot", false, ""});
    ASSERT_TRUE(saveProfiles(s.snaps, list, msg));
    EXPECT_EQ(switchToProfile(store, "Gone", {}, s.noCancel, false).message,
              "The profile's snapshot is missing or incomplete, so the profile cannot be used: missing_snapshot");
    ASSERT_TRUE(loadProfiles(s.snaps, list, msg));
    EXPECT_EQ(list.active, "One");

    // A game folder that moved: no profile is in use there.
    Store moved;
    moved.write("GTA5.exe", "game");
    // This manager joins the second store's game folder to the first store's snapshots, which is
    // what a moved game folder looks like: the list still names the old path.
    SnapshotManager other(moved.game, s.snaps);
    ASSERT_TRUE(loadProfiles(s.snaps, list, msg));
    EXPECT_EQ(activeProfileFor(list, moved.game), "");
    Result r = switchToProfile(other, "One", {}, s.noCancel, true);
    ASSERT_TRUE(r.ok) << r.message;
    // No profile was in use in the new folder, so its files are not saved into One. After the
    // switch the list holds the new folder.
    EXPECT_EQ(r.updatedProfile, "");
    ASSERT_TRUE(loadProfiles(s.snaps, list, msg));
    EXPECT_EQ(list.gameDir, moved.game.string());
    EXPECT_EQ(list.active, "One");
}

// Two profiles, "B" in use, and a change the user made since.
struct TwoProfiles : Store {
    std::map<std::string, std::string> aFiles;
    // Uses EXPECT because the ASSERT macros return from the function in a way that does not
    // compile in a constructor. The last write leaves the folder equal to neither snapshot.
    TwoProfiles() {
        write("GTA5.exe", "game");
        write("mods/a.asi", "a");
        SnapshotManager store = manager();
        EXPECT_TRUE(saveCurrentAsProfile(store, "A", {}, noCancel).ok);
        aFiles = gameFiles(game);
        fs::remove(game / "mods/a.asi");
        write("mods/b.asi", "b");
        EXPECT_TRUE(saveCurrentAsProfile(store, "B", {}, noCancel).ok);
        write("mods/b.asi", "b, changed");
    }
};

// Switches the game folder args[0] (snapshots in args[1]) to profile "A",
// ending the process before file call args[2].
const testsupport::ChildBody kSwitchEnded("profile-switch-ended", [](const testsupport::ChildArgs& args) {
    fileops::WindowsFileOps real;
    testsupport::CrashingFileOps crashing(real, std::stoi(args.at(2)));
    std::atomic<bool> no{false};
    SnapshotManager store(fs::path(args.at(0)), fs::path(args.at(1)), &crashing);
    // The result is ignored because the process should end inside this call. Coming back and
    // returning 0 means that the kill point was not reached, and the parent's crashed() check then
    // fails.
    switchToProfile(store, "A", {}, no, false);
    return 0;
});

// The switch is killed at every call of the file layer: the list stays whole
// and names only complete snapshots, a profile is in use only over its own
// files, and the restore's notice is there whenever the folder was touched.
TEST(ProfileSwitch, KilledAtEveryFileCall) {
    int calls = 0;
    {
        TwoProfiles probe;
        fileops::WindowsFileOps real;
        // With 0 as the kill point the switch runs to its end and the calls are only counted; this
        // gives the range for the loop.
        testsupport::CrashingFileOps counter(real, 0);
        SnapshotManager store(probe.game, probe.snaps, &counter);
        ASSERT_TRUE(switchToProfile(store, "A", {}, probe.noCancel, false).ok);
        calls = counter.calls();
    }
    ASSERT_GT(calls, 5);
    for (int at = 1; at <= calls; ++at) {
        SCOPED_TRACE("killed at call " + std::to_string(at));
        TwoProfiles s;
        const auto before = gameFiles(s.game);
        const testsupport::ChildEnd end =
            testsupport::runChild(kSwitchEnded, {s.game.string(), s.snaps.string(), std::to_string(at)});
        ASSERT_TRUE(end.crashed());
        SnapshotManager store = s.manager();
        ProfileList list;
        std::string msg;
        ASSERT_TRUE(loadProfiles(s.snaps, list, msg)) << msg;
        for (const Profile& p : list.profiles) EXPECT_TRUE(store.isComplete(p.snapshot)) << p.snapshot;
        // This holds even for a kill at call 1, so B has to be taken out of use before the first
        // counted call.
        EXPECT_NE(list.active, "B");
        const bool notice = store.readPendingRestore().exists;
        if (!notice) {
            const auto now = gameFiles(s.game);
            // Without a notice the folder must be wholly the old state or wholly A, with no mix of
            // the two. A may be named as active only in the second case.
            EXPECT_TRUE(now == before || now == s.aFiles);
            if (list.active == "A") EXPECT_EQ(now, s.aFiles);
        } else {
            EXPECT_EQ(list.active, "");
        }
    }
}

}  // namespace
