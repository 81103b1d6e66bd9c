/*
 * Runs the scheduled snapshot on real files in temporary folders and checks what it reports, then
 * checks how settings are loaded and saved. The folder test, the search for blocking programs and
 * the clock are passed in as functions, so a test decides their answers without a game installed.
 * A run yields one log entry, whose outcome is turned into an exit code. A run is refused while
 * either of two mutexes is held, so the tests wait for them or hold them on purpose.
 */
#include "game/scheduled_run.h"

#include <gtest/gtest.h>
#include <wx/config.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "foundation/folder_mutex.h"
#include "support/folder_lock.h"
#include "foundation/settings_store.h"
#include "game/app_settings.h"
#include "game/gamedir.h"
#include "platform/namedmutex.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

using namespace snapshots;
using testsupport::TempDir;

namespace {

const Schedule kDaily{ScheduleFrequency::daily, 3, 0, 1, 6};
// The clock stands still at this value, so successive runs want the same snapshot name and have to
// settle for a free one.
constexpr std::int64_t kTime = 1741921200;

// The functions capture their answers by value, so they stay valid after this call returns.
// isGameFolder gives one answer for whatever path it gets.
ScheduledRunServices fakeServices(bool gameFolder, std::string blocking = "") {
    ScheduledRunServices s;
    s.isGameFolder = [gameFolder](const std::filesystem::path&) { return gameFolder; };
    s.blockingPrograms = [blocking](const std::filesystem::path&) { return blocking; };
    s.clock = [] { return kTime; };
    return s;
}

// The scheduled-run mutex is the account's: a test in another process (the program's headless run, the
// command-line tests) may hold it for a moment, so a run that is not about that mutex waits for it to be free.
ScheduleLogEntry runWhenFree(const std::filesystem::path& game, const std::filesystem::path& snaps,
                             const Schedule& schedule, const ScheduledRunServices& services) {
    ScheduleLogEntry entry;
    for (int i = 0; i < 50; ++i) {
        entry = runScheduledSnapshot(game, snaps, schedule, services);
        // The text is compared and not the outcome, because a busy game folder also gives
        // alreadyRunning. Waiting on the outcome would spend all 50 tries of 100 ms, 5 s, on a
        // folder lock that the test itself holds.
        if (entry.message != "Another scheduled snapshot was already running.") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return entry;
}

}  // namespace

TEST(ScheduledRun, RefusalsGiveTheirOutcomeTextAndExitCode) {
    TempDir dir;
    dir.write("game/GTA5.exe", "exe");
    auto game = dir / "game";
    auto snaps = dir / "snaps";
    struct Case {
        const char* what;
        std::filesystem::path game, snaps;
        Schedule schedule;
        ScheduledRunServices services;
        ScheduleOutcome outcome;
        std::string message;
    };
    // Each row spoils one thing in an otherwise acceptable run. The row with the empty game path
    // keeps a service that says yes, so the empty path has to be refused by itself.
    const Case cases[] = {
        {"no schedule", game, snaps, Schedule{}, fakeServices(true), ScheduleOutcome::notIncluded,
         "No schedule is set."},
        {"no game folder", "", snaps, kDaily, fakeServices(true), ScheduleOutcome::noGameFolder,
         "No valid GTA V Legacy folder is chosen in Settings."},
        {"not a Legacy folder", game, snaps, kDaily, fakeServices(false), ScheduleOutcome::noGameFolder,
         "No valid GTA V Legacy folder is chosen in Settings."},
        {"no snapshot folder", game, "", kDaily, fakeServices(true), ScheduleOutcome::noGameFolder,
         "No snapshot folder is chosen in Settings."},
        {"game running", game, snaps, kDaily, fakeServices(true, "GTA5.exe"), ScheduleOutcome::gameRunning,
         "No snapshot was taken because the game or a tool was running: GTA5.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScheduleLogEntry e = runWhenFree(c.game, c.snaps, c.schedule, c.services);
        EXPECT_EQ(e.time, kTime);
        EXPECT_EQ(e.outcome, c.outcome);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.snapshot, "");
        // A refusal gives 1 or 2 depending on the second argument. In the next tests a finished
        // run gives 0 with either value, and a failed one gives 2 even with true.
        EXPECT_EQ(scheduledExitCode(e.outcome, true), 1);
        EXPECT_EQ(scheduledExitCode(e.outcome, false), 2);
    }
    EXPECT_FALSE(std::filesystem::exists(snaps / scheduledSnapshotName(kTime)));
    // An Enhanced folder is no Legacy folder for the system's own test.
    dir.write("enhanced/GTA5_Enhanced.exe", "exe");
    ScheduledRunServices own = fakeServices(true);
    own.isGameFolder = nullptr;
    EXPECT_EQ(runWhenFree(dir / "enhanced", snaps, kDaily, own).outcome, ScheduleOutcome::noGameFolder);
}

// A folder given with --game-dir that is no Legacy folder: the refusal says
// what the folder lacks, not what was chosen in Settings.
TEST(ScheduledRun, AGameDirThatIsNoLegacyFolderIsRefusedWithWhatItLacks) {
    TempDir dir;
    dir.write("enhanced/GTA5_Enhanced.exe", "exe");
    dir.write("enhanced/GTA5.exe", "exe");
    dir.write("enhanced/update/update.rpf", "x");
    dir.write("noexe/update/update.rpf", "x");
    dir.write("noupdate/GTA5.exe", "exe");
    dir.write("afile", "x");
    dir.write("legacy/PlayGTAV.exe", "exe");
    dir.write("legacy/x64/a.rpf", "x");
    // The enhanced folder also has GTA5.exe and an update folder, so GTA5_Enhanced.exe must rule
    // it out even though nothing else is lacking.
    const std::pair<const char*, std::string> cases[] = {
        {"missing", "it does not exist"},
        {"afile", "it is not a folder"},
        {"enhanced", "it holds GTA5_Enhanced.exe: it is GTA V Enhanced"},
        {"noexe", "it has no GTA5.exe or PlayGTAV.exe"},
        {"noupdate", "it has no update or x64 folder"},
    };
    ScheduledRunServices services = fakeServices(true);
    services.isGameFolder = nullptr;
    services.gameDirFromCommandLine = true;
    for (const auto& [name, lacks] : cases) {
        SCOPED_TRACE(name);
        const auto folder = dir / name;
        ScheduleLogEntry e = runWhenFree(folder, dir / "snaps", kDaily, services);
        EXPECT_EQ(e.outcome, ScheduleOutcome::noGameFolder);
        EXPECT_EQ(e.message, "The folder given with --game-dir is not a GTA V Legacy folder (" + lacks + "): " +
                                 folder.string());
        EXPECT_EQ(gamedir::whatLegacyFolderLacks(folder), lacks);
    }
    // This folder has the other choice both times, PlayGTAV.exe and x64, and an empty text means
    // nothing is lacking.
    EXPECT_EQ(gamedir::whatLegacyFolderLacks(dir / "legacy"), "");
}

TEST(ScheduledRun, TakesASnapshotNamedAfterTheTimeOrRefusesWhileBusy) {
    TempDir dir;
    dir.write("game/GTA5.exe", "exe");
    dir.write("game/x64a.rpf", std::string(5000, 'a'));
    auto game = dir / "game";
    auto snaps = dir / "snaps";
    auto runHere = [&] { return runWhenFree(game, snaps, kDaily, fakeServices(true)); };
    {
        auto held = testsupport::holdFolderLock(game);
        ASSERT_TRUE(held);
        // Another thread holds the folder's mutex: this one is refused.
        ScheduleLogEntry e;
        // A mutex may let its owning thread in again, as on Windows, so the run needs a thread of
        // its own. The join comes before e is read.
        std::thread([&] { e = runHere(); }).join();
        EXPECT_EQ(e.outcome, ScheduleOutcome::alreadyRunning);
        EXPECT_EQ(e.message, folderBusyMessage());
    }
    {
        platform::NamedMutex::Outcome outcome;
        std::error_code ec;
        std::unique_ptr<platform::NamedMutex> run;
        for (int i = 0; i < 50 && !run; ++i) {
            // The name must be the one the run itself takes, or the run below would go ahead.
            run = platform::NamedMutex::tryAcquire("Local\\VINTREL_scheduled_snapshot", outcome, ec);
            if (!run) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(outcome, platform::NamedMutex::Outcome::acquired);
        ScheduleLogEntry e;
        // Called directly, since runWhenFree would keep retrying on this very message while the
        // mutex stays held.
        std::thread([&] { e = runScheduledSnapshot(game, snaps, kDaily, fakeServices(true)); }).join();
        EXPECT_EQ(e.outcome, ScheduleOutcome::alreadyRunning);
        EXPECT_EQ(e.message, "Another scheduled snapshot was already running.");
    }
    ScheduleLogEntry e = runHere();
    EXPECT_EQ(e.outcome, ScheduleOutcome::done) << e.message;
    EXPECT_EQ(e.message, "The snapshot was taken.");
    EXPECT_EQ(e.snapshot, scheduledSnapshotName(kTime));
    // Only the length is compared with the sample, 9 + 1 + 8 + 1 + 6 = 25 characters, so the check
    // does not depend on the machine's time zone.
    EXPECT_EQ(e.snapshot.size(), std::string("scheduled_20250314_030000").size());
    EXPECT_TRUE(std::filesystem::exists(snaps / e.snapshot / "snapshot.manifest"));
    EXPECT_FALSE(std::filesystem::exists(snaps / e.snapshot / "snapshot.incomplete"));
    std::ifstream info(snaps / e.snapshot / "snapshot.info");
    std::string text((std::istreambuf_iterator<char>(info)), {});
    EXPECT_NE(text.find("kind=manual\nreason=scheduled\n"), std::string::npos) << text;
    EXPECT_EQ(scheduledExitCode(e.outcome, false), 0);

    // The same second again: each later run takes the next free name.
    for (const char* suffix : {"_2", "_3"}) {
        ScheduleLogEntry again = runHere();
        EXPECT_EQ(again.outcome, ScheduleOutcome::done) << again.message;
        EXPECT_EQ(again.snapshot, scheduledSnapshotName(kTime) + suffix);
        EXPECT_TRUE(std::filesystem::exists(snaps / again.snapshot / "snapshot.manifest"));
        EXPECT_EQ(scheduledExitCode(again.outcome, true), 0);
    }
    // A snapshot that cannot be taken fails the run.
    EXPECT_EQ(scheduledExitCode(ScheduleOutcome::failed, true), 2);
}

TEST(AppSettings, DefaultsOverridesAndWhatIsSaved) {
    TempDir dir;
    testsupport::ScopedEnv env;
    env.set("XDG_DATA_HOME", (dir / "data").string());
    env.set("LOCALAPPDATA", (dir / "data").string());  // Windows keeps the program's data there
    // Has to come before the first load, so the test does not work on the user's own settings. The
    // variables above are set first because the default snapshot folder is built from them.
    settings::useSettingsFile(dir / "s.ini");
    settings::AppSettings fresh = settings::loadSettings({"vintrel"});
    EXPECT_TRUE(fresh.gameDir.empty());
    EXPECT_TRUE(fresh.gameDirs.empty());
    EXPECT_EQ(fresh.snapshotDir, dir / "data" / "vintrel" / "vintrel_snapshots");
    EXPECT_TRUE(fresh.snapshotBeforeInstall);
    EXPECT_TRUE(fresh.safetySnapshotBeforeRestore);
    EXPECT_EQ(fresh.repairSnapshotDays, 30);
    fresh.gameDir = "/games/GTA";
    fresh.repairSnapshotDays = 400;
    ASSERT_TRUE(settings::saveSettings(fresh));
    wxConfigBase* c = wxConfigBase::Get(false);
    EXPECT_EQ(c->Read("/SnapshotDir", "").utf8_string(), (dir / "data" / "vintrel" / "vintrel_snapshots").string());
    EXPECT_EQ(c->Read("/GameDirs", ""), "/games/GTA");
    // 400 is not accepted and is stored as the default 30; the 0 written below is loaded as 30
    // too. The fallback of 0 in this call shows that the value was really stored.
    EXPECT_EQ(c->ReadLong("/RepairSnapshotDays", 0), 30);

    c->Write("/RepairSnapshotDays", 0L);
    // Twelve folders joined with |, of which loading keeps ten.
    c->Write("/GameDirs", "/a|/b|/c|/d|/e|/f|/g|/h|/i|/j|/k|/l");
    // The last use of a repeated option wins: /two over /one, and the empty snapshot folder over
    // /s1. That empty value still counts as given on the command line.
    settings::AppSettings overridden = settings::loadSettings(
        {"vintrel", "--game-dir", "/one", "--snapshot-dir", "/s1", "--game-dir", "/two", "--snapshot-dir", ""});
    EXPECT_EQ(overridden.repairSnapshotDays, 30);
    EXPECT_EQ(overridden.gameDirs.size(), 10u);
    EXPECT_EQ(overridden.gameDir, "/two");
    EXPECT_TRUE(overridden.gameDirFromArgs);
    EXPECT_TRUE(overridden.snapshotDir.empty());
    EXPECT_TRUE(overridden.snapshotDirFromArgs);
    overridden.snapshotBeforeInstall = false;
    ASSERT_TRUE(settings::saveSettings(overridden));
    EXPECT_EQ(c->Read("/GameDir", ""), "/games/GTA");  // a folder from the command line is never written
    EXPECT_EQ(c->Read("/SnapshotDir", "").utf8_string(), (dir / "data" / "vintrel" / "vintrel_snapshots").string());
    // An ordinary change is still saved while the folders from the command line are held back.
    EXPECT_FALSE(c->ReadBool("/SnapshotBeforeInstall", true));
    // Set hands back the old configuration, which the caller must delete. This happens while the
    // temporary folder still exists and leaves later tests no configuration pointing there; c must
    // not be used afterwards.
    delete wxConfigBase::Set(nullptr);
}
