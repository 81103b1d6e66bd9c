/*
 * Runs the guard that refuses changes to a game folder while certain programs are running, and
 * pins its verdicts, message texts and error codes. Most cases feed a Guard a scripted process
 * list through FakeLister, over a temporary folder laid out by GameFolder. The usual path is
 * construct the Guard, read the user's list if the case needs it, call findBlocking, then turn the
 * result into text with describe or into a file operation status with toStatus. The user's list
 * must be read before findBlocking, because it leaves names and a damage flag in the Guard. The
 * last case uses the real process list and a real child process instead.
 */
#include "foundation/procguard.h"

#include "platform/processes.h"
#include "platform/winerror.h"
#include "support/links.h"
#include "support/tempdir.h"
#include "platform/testing_process.h"
#include "support/special_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using procguard::ProcessInfo;

// Stands in for the system's process list. Tests fill its public fields first and hand its address
// to a Guard or a helper function, so it has to outlive that call. The order of the processes
// matters, since results are compared in the same order.
class FakeLister : public procguard::ProcessLister {
public:
    std::vector<ProcessInfo> processes;
    bool fail = false;
    // Handed back on success as well as on failure. Left at its default together with fail set, it
    // plays a listing that fails without giving a reason.
    std::error_code error;
    // Lets a test prove that a refusal came before any listing was attempted.
    int calls = 0;
    bool list(std::vector<ProcessInfo>& out, std::error_code& ec) override {
        ++calls;
        // Output is emptied before the failure exit, so a failed call leaves no entries from
        // earlier behind.
        out.clear();
        ec = error;
        if (fail) return false;
        out = processes;
        return true;
    }
};

ProcessInfo withPath(std::uint32_t pid, std::string name, std::filesystem::path path) {
    return ProcessInfo{pid, std::move(name), true, std::move(path)};
}
// The false flag marks the image path as unreadable. Only the name is left to judge by then, which
// is what leads to the weaker "may have been started" verdict.
ProcessInfo noPath(std::uint32_t pid, std::string name) { return ProcessInfo{pid, std::move(name), false, {}}; }

// A game folder on disk with one entry for each lookup by name: an exe directly inside, one with
// an upper-case extension, one only in a subfolder, and a directory whose name ends in .exe. The
// files are empty because only their names and kinds matter.
struct GameFolder {
    testsupport::TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialized in declaration
    // order.
    std::filesystem::path game = dir / "Grand Theft Auto V";
    GameFolder() {
        dir.write("Grand Theft Auto V/GTA5.exe", "");
        dir.write("Grand Theft Auto V/ScriptTool.EXE", "");
        dir.write("Grand Theft Auto V/plugins/Deep.exe", "");
        std::filesystem::create_directories(game / "folder.exe");
    }
};

// Each row of the table is one process with the verdict expected for it. All rows go through a
// single findBlocking call, so the case also checks that blocking processes come back in listing
// order and that the harmless ones between them leave no trace.
TEST(ProcGuard, WhichProcessesBlockAndWhy) {
    GameFolder f;
    // The guard has to leave its own process out, or a program living in the game folder would
    // block itself. The last row uses this id with both a built-in name and a path in the folder,
    // and still must not block.
    const auto self = static_cast<std::uint32_t>(::getpid());
    const std::filesystem::path wine = "/usr/lib/wine/wine64-preloader";
    // A Windows tool under Wine, seen through its command line.
    platform::ProcessFacts facts;
    facts.exeKnown = true;
    facts.exe = wine;
    // Gives a command line such as Z:\tmp\...\mods\Trainer.exe once the slashes are turned. The
    // image is the Wine loader in /usr/lib, so the verdict "started from the folder" can only come
    // from mapping this text back to a Unix path.
    facts.argv0 = "Z:" + (f.game / "mods" / "Trainer.exe").string();
    std::replace(facts.argv0.begin(), facts.argv0.end(), '/', '\\');
    const platform::ProcessEntry wineEntry = platform::describeProcess(3000, facts);

    struct Case {
        const char* what;
        ProcessInfo process;
        // Compared with the guard's reason constants; rows below zero are skipped when results are
        // matched up.
        int reason;  // -1: does not block
    };
    // A built-in name blocks wherever the image lies, as the first row with /elsewhere shows. A
    // name found in the folder counts only when the path is unreadable, only directly in the
    // folder and only for something that is not a directory. Keep the scripttool.exe row as the
    // last blocking one, because the text check further down expects it at the end.
    const Case cases[] = {
        {"the game", withPath(1000, "GTA5.exe", "/elsewhere/GTA5.exe"), procguard::kBuiltInName},
        {"the game, other case, no path", noPath(1001, "gta5.EXE"), procguard::kBuiltInName},
        {"the Enhanced edition", noPath(1002, "GTA5_Enhanced.exe"), procguard::kBuiltInName},
        {"RAGE Plugin Hook", withPath(1003, "RAGEPluginHook.exe", "/x/RAGEPluginHook.exe"), procguard::kBuiltInName},
        {"OpenIV", noPath(1004, "openiv.exe"), procguard::kBuiltInName},
        {"on the user's list", noPath(1005, "MYTOOL.exe"), procguard::kUserListName},
        {"started from a subfolder", withPath(1006, "helper", f.game / "plugins" / "helper"),
         procguard::kStartedFromFolder},
        {"path in other letter case", withPath(1007, "x", f.dir / "GRAND THEFT AUTO V" / "x"),
         procguard::kStartedFromFolder},
        {"Wine-style command line", {wineEntry.pid, wineEntry.name, wineEntry.pathKnown, wineEntry.path},
         procguard::kStartedFromFolder},
        {"unreadable path, a link named like an exe to a folder", noPath(1015, "linked.exe"), -1},
        {"unreadable path, a link named like an exe to an exe", noPath(1016, "ALIAS.exe"),
         procguard::kMaybeStartedFromFolder},
        {"unreadable path, name of an exe in the folder", noPath(1009, "scripttool.exe"),
         procguard::kMaybeStartedFromFolder},
        {"unreadable path, exe only in a subfolder", noPath(1010, "Deep.exe"), -1},
        {"unreadable path, a folder named like an exe", noPath(1011, "folder.exe"), -1},
        {"a program elsewhere", withPath(1012, "bash", "/usr/bin/bash"), -1},
        {"a sibling folder with a longer name", withPath(1013, "t", f.dir / "Grand Theft Auto V2" / "t"), -1},
        {"the game folder itself as image", withPath(1014, "odd", f.game), -1},
        {"this program, even from the game folder", withPath(self, "GTA5.exe", f.game / "GTA5.exe"), -1},
    };

    // Both links must exist before findBlocking runs. They show that the lookup by name follows
    // links: Linked.exe leads to a directory and does not count, Alias.exe leads to a file and
    // does.
    ASSERT_TRUE(testsupport::makeLink(f.game / "plugins", f.game / "Linked.exe"));
    ASSERT_TRUE(testsupport::makeLink(f.game / "plugins" / "Deep.exe", f.game / "Alias.exe"));
    FakeLister lister;
    for (const Case& c : cases) lister.processes.push_back(c.process);
    // Written in lower case while the process is called MYTOOL.exe, so the match has to ignore
    // letter case.
    f.dir.write("Grand Theft Auto V/.vintrel/blocking_processes.json", R"({"add":["mytool.exe"]})");
    procguard::Guard guard(f.game, &lister);
    guard.readUserList(procguard::userListPath(f.game));
    const procguard::Result result = guard.findBlocking();
    ASSERT_EQ(result.status, procguard::kBlocked);

    std::size_t next = 0;
    for (const Case& c : cases) {
        if (c.reason < 0) continue;
        // Stops before indexing past the end when a process that should block was missed.
        ASSERT_LT(next, result.blocking.size()) << c.what;
        const auto& b = result.blocking[next++];
        // Name and path must come back as listed, not in the spelling of the built-in or user
        // entry that matched.
        EXPECT_EQ(b.pid, c.process.pid) << c.what;
        EXPECT_EQ(b.name, c.process.name) << c.what;
        EXPECT_EQ(b.path, c.process.path) << c.what;
        EXPECT_EQ(b.reason, c.reason) << c.what;
    }
    // The loop only finds missing or wrong entries; this finds surplus ones at the end.
    EXPECT_EQ(next, result.blocking.size()) << "a process blocked that should not";

    const std::string text = procguard::describe(result);
    EXPECT_EQ(text.substr(0, text.find('\n')), "Close these programs before changing the game folder:");
    // A program blocked by its name gets no reason after the process number, while the folder
    // verdicts add one.
    EXPECT_NE(text.find("\n  GTA5.exe (process 1000)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  helper (process 1006) - started from the game folder\n"), std::string::npos);
    EXPECT_NE(text.find("\n  Trainer.exe (process 3000) - started from the game folder\n"), std::string::npos);
    // The last line carries no newline, so callers can place the text as it is.
    EXPECT_TRUE(text.ends_with("\n  scripttool.exe (process 1009) - may have been started from the game folder"))
        << text;

    // A status has room for one program only. It names the first blocking one, here GTA5.exe,
    // while describe lists them all.
    const fileops::Status st = procguard::toStatus(result);
    EXPECT_EQ(st.code, procguard::makeErrorCode(procguard::Errc::programsRunning));
    EXPECT_EQ(st.op, 0);
    EXPECT_EQ(fileops::describe(st),
              "The file operation failed for GTA5.exe: the game or a program that uses its files is running");
}

// The folder is reached through a link, and one image is given by its real path and the other
// through the link. Both must block, so the guard has to compare against both forms of the folder.
TEST(ProcGuard, FolderGivenThroughALinkMatchesImagesUnderItsTarget) {
    GameFolder f;
    const auto link = f.dir / "link";
    ASSERT_TRUE(testsupport::makeLink(f.game, link));
    FakeLister lister;
    lister.processes = {withPath(50, "tool", std::filesystem::canonical(f.game) / "tool"),
                        withPath(51, "tool2", link / "bin" / "tool2")};
    procguard::Guard guard(link, &lister);
    // The folder keeps the spelling it was given; resolving the link must not replace it.
    EXPECT_EQ(guard.folder, link);
    const auto result = guard.findBlocking();
    ASSERT_EQ(result.blocking.size(), 2u);
    EXPECT_EQ(result.blocking[0].reason, procguard::kStartedFromFolder);
    EXPECT_EQ(result.blocking[1].reason, procguard::kStartedFromFolder);
}

// An unknown process list must lead to a refusal, never to "nothing blocks". That includes a
// listing that reports success but holds no process, which cannot be true while the caller itself
// is running.
TEST(ProcGuard, AListThatCannotBeTakenNeverMeansAFreeFolder) {
    GameFolder f;
    struct Case {
        const char* what;
        bool fail;
        std::error_code error;
        std::vector<ProcessInfo> processes;
        int expectError;
        std::string suffix;
    };
    // An error from the lister is passed on, as 5 is here. Where none is given, 31 takes its
    // place, so the result always has an error to show in these cases. Each suffix starts with a
    // space because it is appended directly to the fixed sentence.
    const Case cases[] = {
        {"listing failed", true, platform::winError(5), {}, 5, " (Access is denied.)"},
        {"listing failed without a reason", true, {}, {}, 31,
         " (A device attached to the system is not functioning.)"},
        {"empty list", false, {}, {}, 31, " (A device attached to the system is not functioning.)"},
    };
    for (const Case& c : cases) {
        FakeLister lister;
        lister.fail = c.fail;
        lister.error = c.error;
        lister.processes = c.processes;
        const auto result = procguard::Guard(f.game, &lister).findBlocking();
        EXPECT_EQ(result.status, procguard::kCannotList) << c.what;
        EXPECT_TRUE(result.blocking.empty()) << c.what;
        EXPECT_EQ(result.error, platform::winError(c.expectError)) << c.what;
        EXPECT_EQ(procguard::describe(result),
                  "Could not check which programs are running, so the game folder was not changed." + c.suffix)
            << c.what;
        const auto st = procguard::toStatus(result);
        EXPECT_EQ(st.code, procguard::makeErrorCode(procguard::Errc::cannotCheck)) << c.what;
        // No program is to blame here, so the status names no path, unlike the one for running
        // programs.
        EXPECT_TRUE(st.path.empty()) << c.what;
        EXPECT_NE(blockingProcessesMessage(f.game, &lister), "") << c.what;
    }
}

TEST(ProcGuard, NothingBlocking) {
    GameFolder f;
    FakeLister lister;
    // The second process has an unreadable path, which alone is no reason to block: its name
    // matches neither a blocker nor an exe in the folder.
    lister.processes = {withPath(7, "bash", "/usr/bin/bash"), noPath(8, "kthreadd")};
    const auto result = procguard::Guard(f.game, &lister).findBlocking();
    EXPECT_EQ(result.status, procguard::kNothingBlocks);
    EXPECT_EQ(procguard::describe(result), "");
    EXPECT_TRUE(procguard::toStatus(result).isOk());
    // An empty message is how this function says that the folder may be changed.
    EXPECT_EQ(blockingProcessesMessage(f.game, &lister), "");
    bool shown = false;
    // False means go ahead, and the callback must then stay uncalled so that the user sees no
    // message.
    EXPECT_FALSE(refuseWhileGameRuns(f.game, [&](const std::string&, const std::string&) { shown = true; }, &lister));
    EXPECT_FALSE(shown);
}

// MyTool.exe is on the list in the folder and running, yet only OpenIV.exe is reported. The helper
// functions work with the built-in names and the folder checks, and a caller that wants the user's
// list has to use a Guard and read it.
TEST(ProcGuard, MessageWithoutTheUsersListAndTheRefusal) {
    GameFolder f;
    f.dir.write("Grand Theft Auto V/.vintrel/blocking_processes.json", R"({"add":["mytool.exe"]})");
    FakeLister lister;
    lister.processes = {noPath(5, "MyTool.exe"), noPath(6, "OpenIV.exe")};
    const std::string expected = "Close these programs before changing the game folder:\n  OpenIV.exe (process 6)";
    EXPECT_EQ(blockingProcessesMessage(f.game, &lister), expected) << "the user's list is not read here";
    std::string text, caption;
    // True means refused. The callback receives the message first and the caption second; both are
    // strings, so swapping them would still compile.
    EXPECT_TRUE(refuseWhileGameRuns(
        f.game, [&](const std::string& t, const std::string& c) { text = t, caption = c; }, &lister));
    EXPECT_EQ(text, expected);
    EXPECT_EQ(caption, "Close the game first");
}

TEST(ProcGuard, ReadingTheUsersList) {
    std::string many = "{\"add\":[";
    // Builds entries tool0.exe to tool299.exe, with a comma before each but the first, to go past
    // the limit on names.
    for (int i = 0; i < 300; ++i) many += (i ? ",\"" : "\"") + std::string("tool") + std::to_string(i) + ".exe\"";
    many += "]}";
    struct Case {
        const char* what;
        std::string content;
        bool usable;
        std::vector<std::string> names;
        std::vector<std::string> warnings;
        std::string error;
    };
    // One bad entry costs a warning and the rest of the list stays in use, but a wrong overall
    // shape makes the whole file unusable. Repeats and built-in names are dropped without a
    // warning; Foo.exe and FOO.EXE count as one, and the first spelling is kept. Warnings are
    // compared in order, with the one for the unknown key ahead of those for entries.
    const Case cases[] = {
        {"repeats and a built-in name", R"({"version":3,"add":["Foo.exe","FOO.EXE","gta5.exe"]})", true,
         {"Foo.exe"}, {}, ""},
        {"bad entries and an extra key",
         R"({"add":["a\\b.exe","c/d.exe",5,"ok.exe"," lead.exe",".hidden.exe","x.bat"],"block":1})", true,
         {"ok.exe"},
         {"key \"block\": ignored, the list can only add programs", "\"a\\b.exe\": not a plain .exe file name",
          "\"c/d.exe\": not a plain .exe file name", "entry is not text", "\" lead.exe\": not a plain .exe file name",
          "\".hidden.exe\": not a plain .exe file name", "\"x.bat\": not a plain .exe file name"},
         ""},
        {"no add", R"({"version":1})", true, {}, {}, ""},
        {"add is text", R"({"add":"x.exe"})", false, {}, {}, "\"add\" is not a list"},
        {"top-level array", R"(["x.exe"])", false, {}, {}, "not a JSON object"},
        {"broken JSON", R"({"add":["x.exe")", false, {}, {}, "not valid JSON"},
        {"comments", "{\"add\":[]} // note", false, {}, {}, "not valid JSON"},
        {"empty file", "", false, {}, {}, "not valid JSON"},
    };
    for (const Case& c : cases) {
        GameFolder f;
        const auto path = f.dir.write("Grand Theft Auto V/.vintrel/blocking_processes.json", c.content);
        // No lister is passed because nothing is listed here; only the reading of the file is
        // checked.
        procguard::Guard guard(f.game);
        const auto report = guard.readUserList(path);
        EXPECT_TRUE(report.exists) << c.what;
        EXPECT_EQ(report.usable, c.usable) << c.what;
        EXPECT_EQ(report.names, c.names) << c.what;
        // Reading both returns a report and changes the guard, and the two must agree, since
        // findBlocking works from the guard's own state.
        EXPECT_EQ(guard.userNames, c.names) << c.what;
        EXPECT_EQ(report.warnings, c.warnings) << c.what;
        EXPECT_EQ(report.error, c.error) << c.what;
        EXPECT_EQ(guard.listDamaged, !c.usable) << c.what;
    }

    GameFolder f;
    const auto path = f.dir.write("Grand Theft Auto V/.vintrel/blocking_processes.json", many);
    procguard::Guard guard(f.game);
    const auto report = guard.readUserList(path);
    // The first 256 names are kept, tool0.exe to tool255.exe. The other 300 - 256 = 44 each get a
    // warning, starting with tool256.exe.
    ASSERT_EQ(report.names.size(), 256u);
    EXPECT_EQ(report.names.back(), "tool255.exe");
    ASSERT_EQ(report.warnings.size(), 44u);
    EXPECT_EQ(report.warnings.front(), "\"tool256.exe\": too many entries");

    procguard::Guard missing(f.game);
    // Having no list is the normal state, so a missing file counts as usable and must not set the
    // damage flag, which would block every change.
    const auto none = missing.readUserList(f.dir / "absent.json");
    EXPECT_FALSE(none.exists);
    EXPECT_TRUE(none.usable);
    EXPECT_FALSE(missing.listDamaged);
}

// When the list cannot be used, the guard cannot know which programs the user wanted to block, so
// it refuses without looking at processes at all.
TEST(ProcGuard, AnUnusableListRefusesEveryCheckWithoutListing) {
    GameFolder f;
    const auto listPath = procguard::userListPath(f.game);
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string errorStart;
    };
    // The first file holds valid JSON followed by spaces, 10 + 1048576 bytes, so only its size can
    // be the reason for refusal. Likewise the link leads to a valid list, so it is refused for
    // being a link. Where the expected text ends in a colon, the system's own wording follows and
    // is not compared.
    const Case cases[] = {
        {"larger than 1 MiB",
         [&] { f.dir.write("Grand Theft Auto V/.vintrel/blocking_processes.json",
                           "{\"add\":[]}" + std::string(1048576, ' ')); },
         "Could not read " + listPath.string() + ": "},
        {"a folder in its place", [&] { std::filesystem::create_directories(listPath); },
         "a folder is in the place of the list"},
        {"a link in its place",
         [&] { ASSERT_TRUE(testsupport::makeLink(f.dir.write("elsewhere.json", R"({"add":[]})"), listPath)); },
         "Could not read " + listPath.string() + ": "},
    };
    for (const Case& c : cases) {
        // The rows share one folder, so whatever the row before left here has to go first. Only
        // the list itself is removed; its parent folder stays and is there for the link row.
        std::filesystem::remove_all(listPath);
        c.make();
        FakeLister lister;
        // A harmless process: if the damage were overlooked, the status would be "nothing blocks"
        // and the check below would fail.
        lister.processes = {noPath(1, "init")};
        procguard::Guard guard(f.game, &lister);
        const auto report = guard.readUserList(listPath);
        EXPECT_FALSE(report.usable) << c.what;
        EXPECT_EQ(report.error.substr(0, c.errorStart.size()), c.errorStart) << c.what << ": " << report.error;
        // Asked twice because the refusal must last; a first findBlocking must not clear the
        // damage flag.
        for (int i = 0; i < 2; ++i) {
            const auto result = guard.findBlocking();
            EXPECT_EQ(result.status, procguard::kListUnreadable) << c.what;
        }
        EXPECT_EQ(lister.calls, 0) << c.what;
        const auto result = guard.findBlocking();
        EXPECT_EQ(procguard::describe(result),
                  "The list of blocking programs is damaged, so the game folder was not changed. Repair or remove "
                  "the file and try again.");
        EXPECT_EQ(procguard::toStatus(result).code, procguard::makeErrorCode(procguard::Errc::listUnreadable));
    }
}

TEST(ProcGuard, PlainExeNamesAndFolderContainment) {
    // The limit is 64 characters with the extension: 60 + 4 passes and 61 + 4 does not.
    // Separators, colons, a leading space or dot and bytes outside ASCII are refused, while the
    // extension may be in any letter case.
    const std::pair<std::string, bool> names[] = {
        {"a.exe", true},          {"A.EXE", true},        {"my tool-1_x.Exe", true},
        {".exe", false},          {"ab.ex", false},       {" a.exe", false},
        {".a.exe", false},        {"a/b.exe", false},     {"a\\b.exe", false},
        {"a:b.exe", false},       {"\xC3\xA9.exe", false}, {std::string(60, 'a') + ".exe", true},
        {std::string(61, 'a') + ".exe", false},
    };
    for (const auto& [name, plain] : names) EXPECT_EQ(procguard::isPlainExeName(name), plain) << name;

    struct Under {
        const char* path;
        const char* folder;
        bool under;
    };
    // Under means strictly below: the folder itself does not count, and an empty folder contains
    // nothing. The match must end at a separator, or /g/gta2/x would pass as being in /g/gta. A
    // trailing slash on the folder makes no difference.
    for (const Under& u : {Under{"/g/GTA/x.exe", "/g/gta", true}, Under{"/g/gta/x.exe", "/g/gta/", true},
                           Under{"/g/gta", "/g/gta", false}, Under{"/g/gta2/x", "/g/gta", false},
                           Under{"/g/x", "", false}, Under{"/h/gta/x", "/g/gta", false},
                           Under{"/g/gta/a/b/c", "/g", true}}) {
        EXPECT_EQ(procguard::isUnderFolder(u.path, u.folder), u.under) << u.path << " in " << u.folder;
    }
}

// Images told by their text and images whose text must be normalized first
// give the same answers: letter case, ".", "..", doubled and trailing
// separators, hidden folders, the folder itself and its siblings, and a
// folder reached through a link.
TEST(ProcGuard, ImagesUnderTheFolderInEveryForm) {
    // Only the folder and the link exist on disk; the images are mere text. The answers therefore
    // must not depend on whether an image, or a part such as "other" before "..", can be found.
    testsupport::TempDir dir;
    const std::filesystem::path game = dir / ".steam" / "Game Folder";
    std::filesystem::create_directories(game);
    ASSERT_TRUE(testsupport::makeLink(dir / ".steam", dir / "link"));
    const std::string g = game.string(), d = dir.path().string();
    struct Case {
        std::string image;
        bool blocks;
    };
    // Dots are resolved before comparing: "/x/.." leads back to the folder itself and "/.." to its
    // parent, so neither blocks, while "/sub/../x" does. A relative path never matches, even if it
    // begins with the folder's name.
    const Case cases[] = {
        {g + "/x", true},
        {g + "/sub/deeper/x", true},
        {d + "/.STEAM/game FOLDER/x", true},
        {g + "/./x", true},
        {g + "//x", true},
        {g + "/x/", true},
        {g + "/sub/../x", true},
        {d + "/.steam/other/../Game Folder/x", true},
        {g + "/.hidden/x", true},
        {g, false},
        {g + "/", false},
        {g + "/.", false},
        {g + "/..", false},
        {g + "/x/..", false},
        {g + "2/x", false},
        {d + "/.steam/Game Folde/x", false},
        {d + "/.steam/x", false},
        {"Game Folder/x", false},
        {"/", false},
    };
    // An image named through the link is under the folder only when the folder is named so too.
    const std::string throughLink = (dir / "link" / "Game Folder" / "x").string();
    // The same table must hold however the folder is spelled: plainly, through the link or with a
    // trailing separator.
    for (const std::filesystem::path& folder : {game, dir / "link" / "Game Folder", std::filesystem::path(g + "/")}) {
        FakeLister lister;
        std::uint32_t pid = 5000;
        for (const Case& c : cases) lister.processes.push_back(withPath(pid++, "tool", c.image));
        // Takes the id after the last row's: 19 rows use 5000 to 5018, so this one is 5019. The
        // checking loop counts up the same way and ends on that id.
        lister.processes.push_back(withPath(pid, "tool", throughLink));
        procguard::Guard guard(folder, &lister);
        const procguard::Result result = guard.findBlocking();
        // A set of ids is enough here, since each row is looked up by its id and the order is
        // checked elsewhere.
        std::set<std::uint32_t> blocked;
        for (const auto& b : result.blocking) blocked.insert(b.pid);
        pid = 5000;
        for (const Case& c : cases) {
            EXPECT_EQ(blocked.count(pid++) == 1, c.blocks) << c.image << " with the folder " << folder;
        }
        EXPECT_EQ(blocked.count(pid) == 1, folder == dir / "link" / "Game Folder") << folder;
    }
}

TEST(ProcGuard, CategoryTexts) {
    const auto& cat = procguard::category();
    EXPECT_STREQ(cat.name(), "procguard");
    EXPECT_EQ(cat.message(1), "the game or a program that uses its files is running");
    EXPECT_EQ(cat.message(2), "could not check which programs are running");
    EXPECT_EQ(cat.message(3), "the list of blocking programs could not be read");
    // The codes run from 1 to 3, so 0 and 4 check both edges and must give a text rather than
    // fail.
    EXPECT_EQ(cat.message(0), "unknown error");
    EXPECT_EQ(cat.message(4), "unknown error");
    // Compared as a whole, so adding, removing or reordering a built-in name has to be done here
    // too.
    EXPECT_EQ(procguard::builtInBlockers(),
              (std::vector<std::string>{"GTA5.exe", "GTA5_Enhanced.exe", "RAGEPluginHook.exe", "OpenIV.exe"}));
}

// Checks the real listing from end to end: a program is started from the game folder, must be
// found under both names of the folder, and must be gone from the list once it is killed.
TEST(ProcGuard, RealProgramRunningFromTheGameFolderBlocks) {
    if (!testsupport::kPosixFiles)
        GTEST_SKIP() << "runs a copy of /bin/sleep under a file name that is not UTF-8, which only Linux has";
    GameFolder f;
    // A file name that is not valid UTF-8 is shown with a replacement character.
    const auto program = f.game / "bin" / "sleeper\xFF";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto link = f.dir / "link";
    ASSERT_TRUE(testsupport::makeLink(f.game, link));

    // Started means the program runs: the start returns once it was executed.
    platform::ChildProcess child;
    // The first argument is the program's own name, as usual on Unix, and 60 is the number of
    // seconds to sleep. That leaves time for the checks, and the process ends by itself if one of
    // them stops the test early.
    ASSERT_EQ(child.start(program, {"sleeper\xFF", "60"}), 0);

    const auto pid = child.id();
    for (const auto& folder : {f.game, link}) {
        procguard::Guard guard(folder);
        guard.readUserList(procguard::userListPath(folder));
        const auto result = guard.findBlocking();
        // Searched by id, because other programs on the machine may block as well and the position
        // is not known.
        const auto it = std::find_if(result.blocking.begin(), result.blocking.end(),
                                     [&](const auto& b) { return b.pid == pid; });
        ASSERT_NE(it, result.blocking.end()) << folder;
        EXPECT_EQ(it->name, "sleeper\xEF\xBF\xBD");
        EXPECT_EQ(it->reason, procguard::kStartedFromFolder);
        // The reported path is the resolved one, even when the guard was given the link. It also
        // keeps the raw byte that the shown name replaces.
        EXPECT_EQ(it->path, std::filesystem::canonical(program));
        EXPECT_NE(blockingProcessesMessage(folder).find("\n  sleeper\xEF\xBF\xBD (process " + std::to_string(pid) +
                                                        ") - started from the game folder"),
                  std::string::npos);
    }

    child.kill();
    const auto after = procguard::Guard(f.game).findBlocking();
    // Other programs on the machine may still block, so the status cannot be expected to be
    // "nothing blocks". A failed listing is ruled out first, since its empty result would make the
    // loop below pass without checking anything.
    EXPECT_NE(after.status, procguard::kCannotList);
    for (const auto& b : after.blocking) EXPECT_NE(b.pid, pid);
}

}  // namespace
