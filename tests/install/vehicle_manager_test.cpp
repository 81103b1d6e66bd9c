// The add-on pack manager: scan texts, enabled flags, dlclist faults, shared
// spawn names, enabling, disabling and removing packs while other processes,
// blocking programs and crashes get in the way.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "foundation/fileops.h"
#include "foundation/folder_mutex.h"
#include "support/folder_lock.h"
#include "foundation/lockfile.h"
#include "foundation/procguard.h"
#include "install/dlclist_edit.h"
#include "install/vehicle_manager.h"
#include "support/crash.h"
#include "support/durable_fileops.h"
#include "support/faulty_fileops.h"
#include "support/game_fixture.h"
#include "support/pack_fixture.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::dlclistInArchive;
using testsupport::dlclistXml;
using testsupport::PackSpec;
using testsupport::readAll;
using testsupport::TempDir;
using testsupport::writePack;

namespace {

// Each test builds a throwaway game folder with a `Game`, takes a `VehicleManager` from it and
// compares the manager's progress texts, its `lastError`, the dlclist read back out of the mods
// archive and the folders on disk. This fake process list stands in for the system's, so a test
// decides whether the game appears to run. The crash tests start child processes through
// `kPackWork` and `kHoldGameFolder`, end them midway, and then check from the parent what is left
// and that a new manager can finish the work.
class Lister : public procguard::ProcessLister {
public:
    // Empty means that the game is not running; a test sets the game folder here to make GTA5.exe
    // appear to run from it.
    fs::path gameRunsIn;
    bool list(std::vector<procguard::ProcessInfo>& out, std::error_code&) override {
        out = {{1, "init", true, "/sbin/init"}};
        if (!gameRunsIn.empty()) out.push_back({4242, "GTA5.exe", true, gameRunsIn / "GTA5.exe"});
        return true;
    }
};

// One progress report. The comparison and the stream operator below let EXPECT_EQ compare whole
// vectors of reports and print them readably when they differ.
struct Step {
    std::uint64_t done, total;
    std::string text;
    bool operator==(const Step& o) const { return done == o.done && total == o.total && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, const Step& s) { return os << s.done << "/" << s.total << " " << s.text; }

// The order of the members matters: `game`, `modsRpf` and `packs` are built from `dir`, so it has
// to be declared first. Managers from `manager()` point at `lister`, and callbacks from
// `progress()` hold `this`, so a `Game` has to outlive both.
struct Game {
    TempDir dir;
    fs::path game = dir / "game";
    fs::path modsRpf = game / "mods/update/update.rpf";
    fs::path packs = game / "mods/update/x64/dlcpacks";
    Lister lister;
    std::vector<Step> steps;
    std::atomic<bool> cancel{false};

    // `lines` goes into the dlclist of the mods archive, while the game's own list has just
    // mpbeach. With `mods` false there is no mods archive, `lines` is ignored, and `modsRpf` names
    // a file that does not exist.
    explicit Game(std::vector<std::string> lines = {"dlcpacks:/mpbeach/"}, bool mods = true) {
        testsupport::makeGameFolder(game, {"dlcpacks:/mpbeach/"});
        if (mods) testsupport::writeUpdateRpf(modsRpf, dlclistXml(lines));
    }
    // By default the pack has one model, "car". The folder is made below the mods dlcpacks folder,
    // but no dlclist line is added, so a new pack is disabled unless the constructor's lines name
    // it.
    fs::path pack(const std::string& name, PackSpec spec = {{"car"}}) { return writePack(packs / name, spec); }
    VehicleManager manager() {
        VehicleManager vm;
        vm.setGameDir(game);
        vm.processLister = &lister;
        return vm;
    }
    VehicleManager::Progress progress() {
        return [this](std::uint64_t d, std::uint64_t t, const std::string& s) { steps.push_back({d, t, s}); };
    }
    std::string list() const { return dlclistInArchive(modsRpf); }
    // Looks for the exact item text, so other letter case, "\" separators or a missing last "/"
    // count as not listed.
    bool listed(const std::string& name) const { return list().find("<Item>dlcpacks:/" + name + "/</Item>") != std::string::npos; }
    // The folders that removed packs were moved to. Before the first removal the folder may not
    // exist; the iterator then sets `ec`, the loop does not run and the result is empty. Sorting
    // is needed because directory order is unspecified.
    std::vector<fs::path> removed() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::directory_iterator(game / ".vintrel" / "removed_addons", ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            out.push_back(it->path());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Refuses to move the folder "car" anywhere.
class PackMoveRefused : public testsupport::ForwardingFileOps {
public:
    using ForwardingFileOps::ForwardingFileOps;

protected:
    // Looks at the last part of the source path alone, so the file moves that a dlclist change may
    // need are not refused, just the move of the pack's folder. 5 is the Windows number for access
    // denied.
    std::optional<fileops::Status> before(fileops::Slot slot, const fileops::Path& path, const fileops::Path& path2) override {
        if (slot == fileops::Slot::moveFile && path.filename() == "car")
            return fileops::Status::fromWin32(fileops::Op::moveFile, 5, path, path2);
        return std::nullopt;
    }
};

std::vector<std::string> names(const std::vector<AddonPack>& packs) {
    std::vector<std::string> out;
    for (const AddonPack& p : packs) out.push_back(p.name);
    return out;
}

}  // namespace

TEST(VehicleManager, ScanTexts) {
    {
        // The mods archive exists here but no dlcpacks folder beside it, and this alone gives the
        // "not found" text. An existing but empty folder, in the next block, counts as a complete
        // scan with 0 packs.
        Game g;
        VehicleManager vm = g.manager();
        vm.scan(g.progress(), g.cancel);
        EXPECT_EQ(g.steps, (std::vector<Step>{{0, 0, "The dlcpacks folder was not found"}}));
    }
    {
        Game g;
        fs::create_directories(g.packs);
        VehicleManager vm = g.manager();
        vm.scan(g.progress(), g.cancel);
        EXPECT_EQ(g.steps, (std::vector<Step>{{0, 0, "Scan complete: 0 addon packs found"}}));
    }
    {
        // Four entries for the scan: zeta is a full pack, alpha has just a content.xml, empty has
        // nothing in it and loose.txt is not a folder.
        Game g({"dlcpacks:/mpbeach/", "dlcpacks:/zeta/"});
        g.pack("zeta");
        fs::create_directories(g.packs / "alpha");
        std::ofstream(g.packs / "alpha/content.xml") << "<x/>";
        fs::create_directories(g.packs / "empty");
        std::ofstream(g.packs / "loose.txt") << "not a folder";
        VehicleManager vm = g.manager();
        vm.scan(g.progress(), g.cancel);
        // The total is the number of folders, 3, and leaves out loose.txt. The folder "empty" is
        // counted and announced but is no pack, so the last text says 2 although the progress
        // stands at 3 of 3. Each text carries the number of folders done before it, in order of
        // name.
        EXPECT_EQ(g.steps, (std::vector<Step>{{0, 3, "Scanning: alpha"},
                                              {1, 3, "Scanning: empty"},
                                              {2, 3, "Scanning: zeta"},
                                              {3, 3, "Scan complete: 2 addon packs found"}}));
        ASSERT_EQ(names(vm.packs), (std::vector<std::string>{"alpha", "zeta"}));
        EXPECT_FALSE(vm.packs[0].hasDlcRpf);
        EXPECT_FALSE(vm.packs[0].enabled);
        EXPECT_TRUE(vm.packs[1].enabled);
        // A raised cancel flag: nothing listed, no text.
        g.steps.clear();
        // The manager still holds the two packs of the scan above, so the check for an empty list
        // also shows that a cancelled scan drops the earlier result.
        g.cancel = true;
        vm.scan(g.progress(), g.cancel);
        EXPECT_TRUE(vm.packs.empty());
        EXPECT_TRUE(g.steps.empty());
    }
}

TEST(VehicleManager, EnabledFlagsAndDlclistFaults) {
    // Each line tries one rule: another letter case (MyPack), no folder (ghost), no last "/"
    // (foo), a character that Windows forbids in names (bad?), a folder found just in the game's
    // own dlcpacks (there), "\" separators (back), and repeats with and without a change of case
    // (a, A, mpbeach).
    Game g({"dlcpacks:/mpbeach/", "dlcpacks:/MyPack/", "dlcpacks:/ghost/", "dlcpacks:/foo", "dlcpacks:/bad?/",
            "dlcpacks:/there/", "dlcpacks:\\back\\", "dlcpacks:/a/", "dlcpacks:/A/", "dlcpacks:/a/", "dlcpacks:/mpbeach/",
            "dlcpacks:/b/"});
    for (const char* name : {"mypack", "a", "b", "foo", "back"}) g.pack(name);
    // This pack lies in the game's own folder and not below mods, which is enough for its line not
    // to count as missing.
    fs::create_directories(g.game / "update/x64/dlcpacks/there");
    VehicleManager vm = g.manager();
    vm.scan(nullptr, g.cancel);
    ASSERT_EQ(names(vm.packs), (std::vector<std::string>{"a", "b", "back", "foo", "mypack"}));
    // Enabled only by "dlcpacks:/" + name + "/" exactly: not by MyPack's line,
    // a line without its last "/" or one with "\" separators.
    const bool enabled[] = {true, true, false, false, false};
    for (std::size_t i = 0; i < vm.packs.size(); ++i) EXPECT_EQ(vm.packs[i].enabled, enabled[i]) << vm.packs[i].name;
    // Ghost alone is reported. MyPack finds the folder mypack although the case differs, there is
    // found in the game's own folder, and the line with "?" is not reported although no such
    // folder was made.
    EXPECT_EQ(vm.findMissingPackLines(), std::vector<std::string>{"dlcpacks:/ghost/"});
    // The three lines for a differ at most in case and leave two surplus ones, given as they are
    // spelled in the list. The second mpbeach line is not reported.
    EXPECT_EQ(vm.findDuplicateLines(), (std::vector<std::string>{"dlcpacks:/A/", "dlcpacks:/a/"}));
}

TEST(VehicleManager, SharedSpawnNames) {
    // Builds a pack in memory, since the conflict check is static and needs neither a scan nor a
    // folder.
    auto pack = [](std::string name, bool enabled, std::vector<std::string> models) {
        AddonPack p;
        p.name = std::move(name);
        p.enabled = enabled;
        for (auto& m : models) p.vehicles.push_back({m, {}, {}});
        return p;
    };
    const auto conflicts =
        VehicleManager::spawnNameConflicts({pack("B", true, {"adder", "solo", "twice", "twice"}), pack("A", true, {"ADDER"}),
                                            pack("C", false, {"solo", "adder"})});
    // Spawn names are compared without regard to case, so adder in B meets ADDER in A. Solo is
    // shared just with C, which is disabled, and twice is repeated within one pack; neither is a
    // conflict.
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0].name, "adder");
    // The packs come back in order of name although B was passed first, and the disabled C is left
    // out although it has an adder too.
    EXPECT_EQ(conflicts[0].packs, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(VehicleManager::spawnNameConflicts({pack("A", true, {"ADDER"}), pack("B", false, {"adder"})}).empty());
}

TEST(VehicleManager, EnableAndDisable) {
    Game g({"dlcpacks:/mpbeach/", "dlcpacks:/one/"});
    g.pack("one");
    g.pack("two");
    VehicleManager vm = g.manager();
    vm.scan(nullptr, g.cancel);
    // One is listed already and two is not. The call succeeds for both, keeps the single line of
    // one where it stands and adds two at the end.
    ASSERT_TRUE(vm.setPacksEnabled({"two", "one"}, true)) << vm.lastError;
    EXPECT_EQ(g.list(), dlclistXml({"dlcpacks:/mpbeach/", "dlcpacks:/one/", "dlcpacks:/two/"}));
    // The flags in `vm.packs` follow a change at once, without another scan; index 1 is "two"
    // because packs are sorted by name.
    EXPECT_TRUE(vm.packs[1].enabled);
    ASSERT_TRUE(vm.setPackEnabled("one", false)) << vm.lastError;
    EXPECT_EQ(g.list(), dlclistXml({"dlcpacks:/mpbeach/", "dlcpacks:/two/"}));
    EXPECT_FALSE(vm.packs[0].enabled);
    // Changing the list leaves a backup behind, in a folder that belongs to this game folder.
    EXPECT_FALSE(fs::is_empty(installer::dlclistBackupFolder(g.game)));
    // The game's own update.rpf is never written.
    fs::remove(g.modsRpf);
    // With the mods archive gone, just the game's own update.rpf is left to hold a list, so the
    // change is refused with a text that says so.
    EXPECT_FALSE(vm.setPackEnabled("one", true));
    EXPECT_NE(vm.lastError.find("never changes"), std::string::npos) << vm.lastError;
}

TEST(VehicleManager, RemovePack) {
    Game g({"dlcpacks:/mpbeach/", "dlcpacks:/car/"});
    g.pack("car");
    // The bytes are kept so that the moved pack can be compared with the original afterwards.
    const std::string rpf = readAll(g.packs / "car/dlc.rpf");
    VehicleManager vm = g.manager();
    vm.scan(nullptr, g.cancel);
    // Removal takes the pack's line out of the list and moves its folder to
    // .vintrel/removed_addons; nothing of the pack is deleted.
    ASSERT_TRUE(vm.removePack("car", g.progress(), g.cancel)) << vm.lastError;
    EXPECT_TRUE(vm.packs.empty());
    EXPECT_FALSE(g.listed("car"));
    EXPECT_FALSE(fs::exists(g.packs / "car"));
    ASSERT_EQ(g.removed().size(), 1u);
    const fs::path first = g.removed()[0];
    EXPECT_EQ(readAll(first / "dlc.rpf"), rpf);
    ASSERT_EQ(g.steps.size(), 2u);
    EXPECT_EQ(g.steps[0], (Step{0, 1, "Removing: car"}));
    EXPECT_EQ(g.steps[1], (Step{1, 1, "Removed: car (kept in " + first.string() + ")"}));
    // The first 15 characters stand for the second of the removal, as the comparison below uses
    // them; the other four belong to the pack's name "car" and what joins it on.
    EXPECT_EQ(first.filename().string().size(), 15 + 4);

    // The same name again within the second: the next number.
    g.pack("car");
    vm.scan(nullptr, g.cancel);
    ASSERT_TRUE(vm.removePack("car", nullptr, g.cancel)) << vm.lastError;
    const auto both = g.removed();
    ASSERT_EQ(both.size(), 2u);
    // The clock may move on to the next second between the two removals. The names then differ in
    // their first 15 characters and no number is added, so the suffix is checked just when both
    // fell into the same second. The name without "_2" sorts first, which makes `both[1]` the
    // later one.
    if (both[0].filename().string().substr(0, 15) == both[1].filename().string().substr(0, 15))
        EXPECT_EQ(both[1].filename().string(), first.filename().string() + "_2");

    g.steps.clear();
    // An unknown name is reported with a total of 0, as there is no work to count, and the same
    // text stands in `lastError`.
    EXPECT_FALSE(vm.removePack("nothing", g.progress(), g.cancel));
    EXPECT_EQ(g.steps, (std::vector<Step>{{0, 0, "The addon pack was not found"}}));
    EXPECT_EQ(vm.lastError, "The addon pack was not found");
}

TEST(VehicleManager, FailedMovePutsBackOnlyWhatWasThere) {
    // The line leaves the list before the folder is moved, so a refused move has to undo that
    // step. The second round starts without a line, and putting one back there would enable a pack
    // that the user had disabled.
    for (const bool wasEnabled : {true, false}) {
        Game g(wasEnabled ? std::vector<std::string>{"dlcpacks:/mpbeach/", "dlcpacks:/car/"}
                          : std::vector<std::string>{"dlcpacks:/mpbeach/"});
        g.pack("car");
        fileops::WindowsFileOps real;
        PackMoveRefused faulty(real);
        VehicleManager vm = g.manager();
        vm.fileOps = &faulty;
        vm.scan(nullptr, g.cancel);
        EXPECT_FALSE(vm.removePack("car", g.progress(), g.cancel));
        EXPECT_TRUE(fs::exists(g.packs / "car/dlc.rpf"));
        EXPECT_EQ(g.listed("car"), wasEnabled);
        ASSERT_EQ(vm.packs.size(), 1u);
        EXPECT_EQ(vm.packs[0].enabled, wasEnabled);
        ASSERT_FALSE(g.steps.empty());
        // `rfind` with position 0 tests whether the text begins with the prefix. That prefix is 22
        // characters long, which is why the next check cuts 22 off to get the plain reason in
        // `lastError`.
        EXPECT_EQ(g.steps.back().text.rfind("Error while removing: ", 0), 0u) << g.steps.back().text;
        EXPECT_EQ(vm.lastError, g.steps.back().text.substr(22));
    }
}

TEST(VehicleManager, CancelAfterTheLineLeavesThePackDisabled) {
    Game g({"dlcpacks:/mpbeach/", "dlcpacks:/car/"});
    g.pack("car");
    VehicleManager vm = g.manager();
    vm.scan(nullptr, g.cancel);
    // The flag is up before the removal begins, yet the line still goes: the flag takes effect
    // after the list has been changed and before the folder is moved. Nothing is reported, and the
    // flag of the pack in `vm.packs` already says disabled.
    g.cancel = true;
    EXPECT_FALSE(vm.removePack("car", g.progress(), g.cancel));
    EXPECT_TRUE(g.steps.empty());
    EXPECT_FALSE(g.listed("car"));
    EXPECT_TRUE(fs::exists(g.packs / "car/dlc.rpf"));
    ASSERT_EQ(vm.packs.size(), 1u);
    EXPECT_FALSE(vm.packs[0].enabled);
}

TEST(VehicleManager, GamesOwnPacksAreNeverRemoved) {
    // No mods folder: the game's own dlcpacks folder is the one listed.
    Game g({}, false);
    const fs::path own = g.game / "update/x64/dlcpacks";
    // The game's own list spells this name mpbeach, so the pack is known as the game's although
    // its folder is written in another case.
    writePack(own / "mpBeach", {});
    // No line names this pack; that its archive is encrypted is what marks it as one of the game's
    // own.
    writePack(own / "patchday9", {{}, false, true, true, {}, true});  // encrypted: the game's
    writePack(own / "addon", {{"car"}});
    VehicleManager vm = g.manager();
    vm.scan(nullptr, g.cancel);
    ASSERT_EQ(names(vm.packs), (std::vector<std::string>{"addon", "mpBeach", "patchday9"}));
    for (const char* name : {"mpBeach", "patchday9"}) {
        g.steps.clear();
        EXPECT_FALSE(vm.removePack(name, g.progress(), g.cancel)) << name;
        EXPECT_EQ(vm.lastError, "The pack was not removed because it is one of the game's own packs.");
        // The pack was found, so the total is 1 and not 0 as for an unknown name, and nothing is
        // done yet.
        EXPECT_EQ(g.steps, (std::vector<Step>{{0, 1, vm.lastError}}));
        EXPECT_TRUE(fs::exists(own / name / "dlc.rpf"));
    }
    // An add-on pack there without a line can go.
    EXPECT_TRUE(vm.removePack("addon", nullptr, g.cancel)) << vm.lastError;
    EXPECT_FALSE(fs::exists(own / "addon"));
}

// Takes the named mutex of the game folder args[1] ("mutex", as a snapshot,
// a restore or an installation does) or its lock file ("lock", as another
// window's change does), and holds it until killed.
const testsupport::ChildBody kHoldGameFolder("vehicle-manager-hold-game", [](const testsupport::ChildArgs& args) -> int {
    const fs::path game(args.at(1));
    if (args.at(0) == "mutex") {
        // The lock belongs to this scope, so it is held for as long as the child stays inside
        // `holderReady`. Leaving the block would let go of it.
        const auto lock = testsupport::holdFolderLock(game);
        testsupport::holderReady(lock != nullptr);
    }
    std::unique_ptr<gamelock::Lock> lock;
    // An error value of 0 means that the lock was taken; the parent reads this result through
    // `took()`.
    testsupport::holderReady(gamelock::acquire(game, lock).error.value() == 0);
});

TEST(VehicleManager, RefusesWhileTheFolderIsBusy) {
    Game g({"dlcpacks:/mpbeach/", "dlcpacks:/car/"});
    g.pack("car");
    const std::string before = g.list();
    // Tries a change and a removal with a new manager while something blocks the folder. Both must
    // fail for the reason `why` and leave the list, the pack and its flag as they were. The scan
    // before them has to work, since reading is not blocked.
    auto refused = [&](const std::string& why) {
        VehicleManager vm = g.manager();
        vm.scan(nullptr, g.cancel);
        EXPECT_FALSE(vm.setPackEnabled("car", false));
        EXPECT_NE(vm.lastError.find(why), std::string::npos) << vm.lastError;
        g.steps.clear();
        EXPECT_FALSE(vm.removePack("car", g.progress(), g.cancel));
        ASSERT_EQ(g.steps.size(), 1u);
        // The progress text puts a prefix before the reason, while `lastError` keeps the reason
        // alone. For a blocked change this is the single report; no "Removing" comes first.
        EXPECT_EQ(g.steps[0].text, "The pack was not removed: " + vm.lastError);
        EXPECT_EQ(g.list(), before);
        EXPECT_TRUE(fs::exists(g.packs / "car/dlc.rpf"));
        EXPECT_TRUE(vm.packs[0].enabled);
    };
    {
        // Each holder lives in its own block, so its child is gone before the next reason is
        // tried. Otherwise the first lock would hide the second.
        testsupport::HolderChild holder(kHoldGameFolder, {"mutex", g.game.string()});
        ASSERT_TRUE(holder.took());
        refused("Another snapshot, restore or installation is running");
    }
    {
        testsupport::HolderChild holder(kHoldGameFolder, {"lock", g.game.string()});
        ASSERT_TRUE(holder.took());
        refused("Another Vintrel window is changing this game folder");
    }
    // No lock is held any more; the fake process list alone now blocks the folder, and the text
    // has to name the program.
    g.lister.gameRunsIn = g.game;
    refused("GTA5.exe");
}

// Work on the packs of the game folder args[1], as another process would:
//   "toggle" args[2]  enables and disables the pack twelve times (waiting
//                     while the folder is busy), then enables it once more;
//   "crash-remove" args[2]  removes "car", ending before file call args[2];
//   "crash-enable" args[2]  enables "car", ending before file call args[2];
//   "remove" args[2]  writes the file args[2], then removes "car";
//   "enable" args[2]  writes the file args[2], then enables "car".
const testsupport::ChildBody kPackWork("vehicle-manager-pack-work", [](const testsupport::ChildArgs& args) -> int {
    const std::string what = args.at(0);
    Lister lister;
    std::atomic<bool> cancel{false};
    VehicleManager vm;
    vm.setGameDir(fs::path(args.at(1)));
    vm.processLister = &lister;
    if (what == "toggle") {
        const std::string name = args.at(2);
        vm.scan(nullptr, cancel);
        int done = 0;
        // An even `done` enables and an odd one disables, so the twelfth success, with `done` at
        // 11, is a disable. A refusal does not count as a step. One whose text has "Another" in it
        // means that the other process is at work and is tried again; any other refusal ends the
        // child with 2.
        for (int i = 0; i < 20000 && done < 12; ++i) {
            if (vm.setPackEnabled(name, done % 2 == 0)) ++done;
            else if (vm.lastError.find("Another") == std::string::npos) return 2;
            else std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // The exit codes tell the failures apart: 1 for too few toggles within the limit, 2 for an
        // unexpected refusal, 3 when the last enable never got through.
        const int rc = done == 12 ? 0 : 1;  // ends disabled after an even count
        // One enable at the end so that both lines must be there.
        for (int k = 0; k < 20000; ++k) {
            if (vm.setPackEnabled(name, true)) return rc;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return 3;
    }
    if (what == "crash-remove" || what == "crash-enable") {
        fileops::WindowsFileOps real;
        // The number is the file call before which the process ends. Its caller counts it up from
        // 1 until a run gets to its end.
        testsupport::CrashingFileOps crashing(real, std::stoi(args.at(2)));
        vm.fileOps = &crashing;
        // Enabling by name works without a scan, whereas a removal looks the pack up in the
        // scanned list and would not find it.
        if (what == "crash-enable") return vm.setPackEnabled("car", true) ? 0 : 1;
        vm.scan(nullptr, cancel);
        return vm.removePack("car", nullptr, cancel) ? 0 : 1;
    }
    // The temporary stream is closed at the end of this statement, so the file is there before the
    // work begins and the parent can time its kill from it.
    std::ofstream(fs::path(args.at(2))) << "started";
    if (what == "remove") {
        vm.scan(nullptr, cancel);
        return vm.removePack("car", nullptr, cancel) ? 0 : 1;
    }
    return vm.setPackEnabled("car", true) ? 0 : 1;
});

// Runs kPackWork's `what` on the game folder in a child that is killed a
// random moment of up to `maxUs` microseconds after the work began.
void killedDuring(const std::string& what, const Game& g, std::mt19937& random, unsigned maxUs) {
    // Lies beside the game folder and not in it, so it does not mix with the files under test. A
    // leftover from an earlier run has to go, or the wait below would end at once.
    const fs::path started = g.dir / "started";
    fs::remove(started);
    testsupport::RunningChild child(kPackWork, {what, g.game.string(), started.string()});
    ASSERT_TRUE(child.started());
    // Gives the child at least 60 seconds (600000 waits of 100 microseconds) to start, so that a
    // slow machine does not fail the test.
    for (int i = 0; i < 600000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_TRUE(fs::exists(started));
    // The remainder gives 0 to `maxUs` - 1: with 40000 the kill comes up to about 40 milliseconds
    // after the start. The work may be finished by then, which the callers allow for.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % maxUs));
    child.kill();
}

TEST(VehicleManager, TwoProcessesTogglingDifferentPacksLoseNoLine) {
    Game g({"dlcpacks:/mpbeach/", "dlcpacks:/keep/"});
    g.pack("left");
    g.pack("right");
    g.pack("keep");
    // Both children run before either is waited for, so their changes to the one list overlap. If
    // a process read the list before it held the folder, it would write back an old copy and drop
    // the other's line.
    testsupport::RunningChild left(kPackWork, {"toggle", g.game.string(), "left"});
    testsupport::RunningChild right(kPackWork, {"toggle", g.game.string(), "right"});
    for (testsupport::RunningChild* child : {&left, &right}) {
        ASSERT_TRUE(child->started());
        const testsupport::ChildEnd end = child->wait();
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.exitCode, 0);
    }
    EXPECT_TRUE(g.listed("left"));
    EXPECT_TRUE(g.listed("right"));
    // Neither child touches these two lines, so losing one would mean that a whole list had been
    // overwritten wrongly.
    EXPECT_TRUE(g.listed("keep"));
    EXPECT_TRUE(g.listed("mpbeach"));
}

namespace {

// What an interrupted removal may leave: the pack whole in exactly one place,
// and a list that never names a pack moved away. Then a second removal
// finishes.
void checkAfterInterruptedRemoval(Game& g, const std::string& rpf, const std::string& where) {
    const bool inPlace = fs::exists(g.packs / "car");
    const auto moved = g.removed();
    // A sum of 0 would mean that the pack is lost, and 2 that it stands in both places.
    ASSERT_EQ(static_cast<int>(inPlace) + moved.size(), 1u) << where;
    const fs::path folder = inPlace ? g.packs / "car" : moved[0];
    EXPECT_EQ(readAll(folder / "dlc.rpf"), rpf) << where;
    // The opposite is allowed: a pack still in place may be listed or not, depending on whether
    // the line had gone before the interruption.
    if (!inPlace) EXPECT_FALSE(g.listed("car")) << where;
    if (inPlace) {
        VehicleManager vm = g.manager();
        vm.scan(nullptr, g.cancel);
        // Also shows that the dead process left no lock behind that would block the next change.
        ASSERT_TRUE(vm.removePack("car", nullptr, g.cancel)) << where << ": " << vm.lastError;
    }
    EXPECT_FALSE(fs::exists(g.packs / "car")) << where;
    EXPECT_EQ(g.removed().size(), 1u) << where;
    EXPECT_FALSE(g.listed("car")) << where;
    EXPECT_TRUE(g.listed("other")) << where;
}

}  // namespace

TEST(VehicleManager, RemovalKilledAtEveryFileCall) {
    int n = 1;
    // Every round starts from a new folder and lets the child get one file call further. The first
    // round that ends without a crash has made fewer than `n` calls, so all the points before it
    // have been tried and the loop stops.
    for (; n < 300; ++n) {
        Game g({"dlcpacks:/mpbeach/", "dlcpacks:/car/", "dlcpacks:/other/"});
        g.pack("car");
        g.pack("other");
        const std::string rpf = readAll(g.packs / "car/dlc.rpf");
        const testsupport::ChildEnd end =
            testsupport::runChild(kPackWork, {"crash-remove", g.game.string(), std::to_string(n)});
        ASSERT_TRUE(end.exited) << n;
        checkAfterInterruptedRemoval(g, rpf, "call " + std::to_string(n));
        if (!end.crashed()) {
            EXPECT_EQ(end.exitCode, 0) << n;
            break;
        }
    }
    // At least three rounds must have crashed; otherwise the calls would hardly have gone through
    // the crashing layer. Reaching 300 would mean that no removal ever ran to its end.
    EXPECT_GT(n, 3);
    EXPECT_LT(n, 300);
}

TEST(VehicleManager, RemovalUnderTheDurabilityLayer) {
    int n = 1;
    for (; n < 300; ++n) {
        Game g({"dlcpacks:/mpbeach/", "dlcpacks:/car/", "dlcpacks:/other/"});
        g.pack("car");
        g.pack("other");
        const std::string rpf = readAll(g.packs / "car/dlc.rpf");
        fileops::WindowsFileOps real;
        bool injected = false;
        {
            // The faulty layer lies on top of the durable one, so a call that it fails does not
            // reach the layer below. Both live in this block and are gone before the folder is
            // checked.
            testsupport::DurableFileOps durable(real, g.game);
            testsupport::FaultyFileOps faulty(durable);
            faulty.failAllFrom(n);
            VehicleManager vm = g.manager();
            vm.fileOps = &faulty;
            vm.scan(nullptr, g.cancel);
            // The result is not looked at, because most rounds are meant to fail; what counts is
            // the state on disk afterwards.
            vm.removePack("car", nullptr, g.cancel);
            // Tells whether the run got as far as call `n`. If not, no fault was met, and this
            // last round checks a crash right after a complete removal.
            injected = faulty.totalCalls() >= n;
            durable.crash();
        }
        checkAfterInterruptedRemoval(g, rpf, "durable " + std::to_string(n));
        if (!injected) break;
    }
    EXPECT_LT(n, 300);
}

TEST(VehicleManager, RemovalKilledAtRandomMoments) {
    // A fixed seed repeats the same delays in every run, though the point the child has reached by
    // then still varies.
    std::mt19937 random(2501);
    for (int round = 0; round < 12; ++round) {
        Game g({"dlcpacks:/mpbeach/", "dlcpacks:/car/", "dlcpacks:/other/"});
        g.pack("car");
        g.pack("other");
        const std::string rpf = readAll(g.packs / "car/dlc.rpf");
        killedDuring("remove", g, random, 40000);
        // A failed ASSERT in `killedDuring` leaves just that function, so the test has to stop
        // itself.
        if (HasFatalFailure()) return;
        checkAfterInterruptedRemoval(g, rpf, "round " + std::to_string(round));
    }
}

TEST(VehicleManager, ToggleKilledAtRandomMoments) {
    std::mt19937 random(2502);
    for (int round = 0; round < 12; ++round) {
        Game g({"dlcpacks:/mpbeach/", "dlcpacks:/other/"});
        g.pack("car");
        const std::string old = g.list();
        // The new line is added at the end. The list must be the old one or this one as a whole,
        // never something between.
        const std::string fresh = dlclistXml({"dlcpacks:/mpbeach/", "dlcpacks:/other/", "dlcpacks:/car/"});
        killedDuring("enable", g, random, 30000);
        if (HasFatalFailure()) return;
        const std::string now = g.list();
        EXPECT_TRUE(now == old || now == fresh) << round;
        // A new list without a backup would mean that the list was replaced before its backup was
        // written.
        if (now == fresh) EXPECT_FALSE(fs::is_empty(installer::dlclistBackupFolder(g.game))) << round;
        // The folder is free again for the next change.
        VehicleManager vm = g.manager();
        // If the killed child had finished, the line is there already; enabling again must succeed
        // and not add a second one.
        EXPECT_TRUE(vm.setPackEnabled("car", true)) << round << ": " << vm.lastError;
        EXPECT_EQ(g.list(), fresh);
    }
}

TEST(VehicleManager, ToggleKilledAtEveryFileCall) {
    int n = 1;
    for (; n < 300; ++n) {
        Game g({"dlcpacks:/mpbeach/", "dlcpacks:/other/"});
        g.pack("car");
        const std::string old = g.list();
        const std::string fresh = dlclistXml({"dlcpacks:/mpbeach/", "dlcpacks:/other/", "dlcpacks:/car/"});
        // As in the removal test, `n` moves the end of the child one file call on per round, here
        // through the change of the list alone.
        const testsupport::ChildEnd end =
            testsupport::runChild(kPackWork, {"crash-enable", g.game.string(), std::to_string(n)});
        ASSERT_TRUE(end.exited) << n;
        // Read before the second enable, which would cover up a damaged list.
        const std::string now = g.list();
        EXPECT_TRUE(now == old || now == fresh) << n;
        if (now == fresh) EXPECT_FALSE(fs::is_empty(installer::dlclistBackupFolder(g.game))) << n;
        VehicleManager vm = g.manager();
        EXPECT_TRUE(vm.setPackEnabled("car", true)) << n << ": " << vm.lastError;
        EXPECT_EQ(g.list(), fresh) << n;
        if (!end.crashed()) {
            EXPECT_EQ(end.exitCode, 0) << n;
            break;
        }
    }
    EXPECT_LT(n, 300);
}
