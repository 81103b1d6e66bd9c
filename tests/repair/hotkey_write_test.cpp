/*
 * Runs a key change on a real temporary folder and checks what is left of the settings file
 * afterwards. A scene holds the file, scans it for the setting and calls write with hooks that can
 * replace the process list and the file operations. Through these the tests bring in a running
 * game, a second writer, exceptions and a kill before a chosen file call. The central rule for an
 * interrupted change is that the file holds the old or the new text, or that a restore is reported
 * as pending and puts it back.
 */
#include "repair/hotkey_write.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/fd.h"
#include "repair/hotkey_fixture.h"
#include "repair/hotkey_ini.h"
#include "repair/snapshot_road.h"
#include "support/crash.h"
#include "repair/change_fixture.h"
#include "support/faulty_fileops.h"
#include "support/file_size.h"
#include "support/special_files.h"
#include "txn/txengine.h"

namespace {

namespace fs = std::filesystem;
using fileops::Path;
using fileops::Slot;
using fileops::Status;
using hotkeytest::KeyFixture;
using testsupport::readAll;

// The byte order mark, the comments, the CRLF line ends and the last line must survive a change,
// so kNew differs from kOld in one character, F6 to F7.
const std::string kOld = "\xEF\xBB\xBF; the framework's keys\r\n[Keys]\r\nMenuKey = F6 ; open the menu\r\nLast=F9\r\n";
const std::string kNew = "\xEF\xBB\xBF; the framework's keys\r\n[Keys]\r\nMenuKey = F7 ; open the menu\r\nLast=F9\r\n";
const char* kChanged = "The settings file has changed since it was read. Read the keys again.";

using changetest::HookedFileOps;
using changetest::QuietLister;

struct Scene {
    KeyFixture fx;
    fs::path file;
    fs::path snaps;
    fs::path work;
    QuietLister lister;
    fileops::WindowsFileOps real;
    hotkeys::KeySetting setting;

    Scene() {
        fx.write("corvane/keys.ini", kOld);
        setUp();
    }
    // The scene a test made in `root`, as its child process sees it.
    explicit Scene(const fs::path& root) : fx(root) { setUp(); }

    void setUp() {
        file = fx.game / "corvane/keys.ini";
        snaps = fx.dir / "snapshots";
        work = fx.dir / "work";
        lister.game = fx.game;
        // The setting keeps what the file says now, and write later compares that with the file. A
        // test can therefore alter the file after this point to provoke a refusal.
        const auto scan = hotkeys::scan(fx.game, {});
        for (const auto& s : scan.settings)
            if (s.name == "MenuKey") setting = s;
    }
    repair::ChangeHooks hooks(fileops::FileOps* ops = nullptr) {
        repair::ChangeHooks h;
        // A plain pointer into the scene, so the hooks must not outlive it.
        h.processLister = &lister;
        h.fileOps = ops;
        return h;
    }
    hotkeys::WriteResult write(const std::string& key, const repair::ChangeHooks& h) {
        return hotkeys::write(fx.game, snaps, work, setting, key, h);
    }
    bool workEmpty() const {
        std::error_code ec;
        // A work folder that was never made counts as empty.
        return !fs::exists(work, ec) || fs::is_empty(work, ec);
    }
};

TEST(HotkeyWrite, ChangesOnlyTheValueBehindASafetySnapshot) {
    Scene s;
    const auto r = s.write("F7", s.hooks());
    ASSERT_EQ(r.outcome, 0) << hotkeys::describe(r);
    EXPECT_EQ(readAll(s.file), kNew);
    EXPECT_TRUE(r.message.empty());
    // With position 0, rfind can only match at the very start, so this tests the prefix.
    EXPECT_EQ(r.snapshotName.rfind("before_hotkey_", 0), 0u);
    EXPECT_TRUE(fs::is_directory(s.snaps / r.snapshotName));
    EXPECT_TRUE(s.workEmpty());
    EXPECT_EQ(hotkeys::describe(r), "The key was changed and the file was checked afterwards.\nSafety snapshot: " +
                                        r.snapshotName);
    EXPECT_EQ(hotkeys::pendingRestore(s.fx.game, s.hooks()), 0);
    // With nothing pending, a restore is no error: it succeeds and says so.
    const auto nothing = hotkeys::restore(s.fx.game, s.hooks());
    EXPECT_TRUE(nothing.ok);
    EXPECT_EQ(nothing.message, "There is nothing to restore.");
}

TEST(HotkeyWrite, SameKeyIsDoneAtOnceEvenWhileTheGameRuns) {
    Scene s;
    // The unchanged key is answered before the check for running programs, which refuses F7 in
    // this same state in the next test. It also comes before a snapshot or the .vintrel folder is
    // made.
    s.lister.gameRuns = true;
    const auto r = s.write("F6", s.hooks());
    EXPECT_EQ(r.outcome, 1);
    EXPECT_EQ(hotkeys::describe(r), "The setting already has that key. Nothing was changed.");
    EXPECT_FALSE(fs::exists(s.snaps));
    EXPECT_FALSE(fs::exists(s.fx.game / ".vintrel"));
}

TEST(HotkeyWrite, RefusalsLeaveTheFolderUntouched) {
    struct Case {
        const char* what;
        std::function<hotkeys::WriteResult(Scene&)> run;
        std::string message;  // "" to match only the start
    };
    const Case cases[] = {
        {"programs running",
         [](Scene& s) {
             s.lister.gameRuns = true;
             return s.write("F7", s.hooks());
         },
         ""},
        {"work folder is the game folder",
         [](Scene& s) { return hotkeys::write(s.fx.game, s.snaps, s.fx.game, s.setting, "F7", s.hooks()); },
         "The work folder must be outside the game folder."},
        {"work folder inside in another case",
         [](Scene& s) {
             // The game folder's name in capitals: the comparison has to ignore case even where
             // the file system does not.
             const fs::path upper = s.fx.game.parent_path() / "GRAND THEFT AUTO V" / "work";
             return hotkeys::write(s.fx.game, s.snaps, upper, s.setting, "F7", s.hooks());
         },
         "The work folder must be outside the game folder."},
        {"no work folder",
         [](Scene& s) { return hotkeys::write(s.fx.game, s.snaps, {}, s.setting, "F7", s.hooks()); },
         "The work folder must be outside the game folder."},
        {"snapshot folder inside",
         [](Scene& s) { return hotkeys::write(s.fx.game, s.fx.game / "snaps", s.work, s.setting, "F7", s.hooks()); },
         "The safety snapshot could not be made: The snapshot folder must not be inside the game folder."},
        {"not a key",
         [](Scene& s) { return s.write("Esc", s.hooks()); },
         "That is not a key name this program knows."},
        {"line changed",
         [](Scene& s) {
             s.fx.write("corvane/keys.ini", "[Keys]\r\nMenuKey = F8\r\n");
             return s.write("F7", s.hooks());
         },
         kChanged},
        {"fifo in place of the file",
         [](Scene& s) {
             fs::remove(s.file);
             // An ordinary open of a FIFO waits for a writer, so a plain read would hang here
             // instead of being refused.
             testsupport::makeFifo(s.file);
             return s.write("F7", s.hooks());
         },
         "The settings file could not be read."},
        {"5 GB sparse file",
         [](Scene& s) {
             // LL makes the product 64 bits wide; 5 GB would overflow a 32-bit int.
             if (testsupport::setFileSize(s.file, 5LL * 1024 * 1024 * 1024) != 0) ADD_FAILURE();
             return s.write("F7", s.hooks());
         },
         "The settings file could not be read."},
        {"another window holds the lock",
         [](Scene& s) {
             std::unique_ptr<txengine::Engine> holder;
             // The holder lives until the lambda returns, so the lock is held during the whole
             // write.
             txengine::Engine::open(s.real, s.fx.game, holder, &s.lister);
             return s.write("F7", s.hooks());
         },
         ""},
        {"cancelled snapshot",
         [](Scene& s) {
             // Already set when the change starts. It is static, so the pointer in the hooks stays
             // valid.
             static std::atomic<bool> cancel{true};
             auto h = s.hooks();
             h.cancel = &cancel;
             return s.write("F7", h);
         },
         "The safety snapshot was cancelled."},
    };
    for (const auto& c : cases) {
        // Windows file systems have no FIFOs.
        if (!testsupport::kPosixFiles && std::string(c.what) == "fifo in place of the file") continue;
        Scene s;
        const std::string before = fs::is_regular_file(s.file) ? readAll(s.file) : "";
        const auto r = c.run(s);
        EXPECT_EQ(r.outcome, 2) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(r.message, c.message) << c.what;
        } else {
            EXPECT_FALSE(r.message.empty()) << c.what;
        }
        EXPECT_EQ(hotkeys::describe(r).rfind("The key was not changed. Nothing in the game folder was changed.\n", 0),
                  0u)
            << c.what;
        const std::string what = c.what;
        // Two cases alter the file themselves, and reading the 5 GB one back would load all of it.
        // The FIFO is no regular file and is left out by the first condition.
        if (fs::is_regular_file(s.file) && what != "5 GB sparse file" && what != "line changed") {
            EXPECT_EQ(readAll(s.file), before) << c.what;
        }
        EXPECT_TRUE(s.workEmpty()) << c.what;
        if (what == "cancelled snapshot") {
            EXPECT_TRUE(r.snapshotName.empty());
        }
    }
}

TEST(HotkeyWrite, LostUpdateBetweenReadingAndPlanning) {
    Scene s;
    // Only the last line differs, F9 to F10, and MenuKey still reads F6. A check of that one line
    // would pass and the change would then lose F10, so the whole file has to be compared.
    const std::string theirs = "\xEF\xBB\xBF; the framework's keys\r\n[Keys]\r\nMenuKey = F6 ; open the menu\r\nLast=F10\r\n";
    HookedFileOps ops(s.real);
    bool done = false;
    ops.hook = [&](Slot slot, const Path& path) -> std::optional<Status> {
        // The mod's own tool writes the file while the plan is made.
        if (!done && slot == Slot::hashFile && path.filename() == "keys.ini") {
            done = true;
            s.fx.write("corvane/keys.ini", theirs);
        }
        return std::nullopt;
    };
    const auto r = s.write("F7", s.hooks(&ops));
    ASSERT_TRUE(done);
    EXPECT_EQ(r.outcome, 2);
    EXPECT_EQ(r.message, kChanged);
    EXPECT_EQ(readAll(s.file), theirs);
    EXPECT_TRUE(s.workEmpty());
}

TEST(HotkeyWrite, ExceptionsAreReportedByWhatIsLeft) {
    {
        // Before the transaction: nothing was changed.
        Scene s;
        HookedFileOps ops(s.real);
        ops.hook = [&](Slot slot, const Path&) -> std::optional<Status> {
            // Hashing comes before the swap, so outcome 2, nothing changed, is the true answer
            // here.
            if (slot == Slot::hashFile) throw std::runtime_error("injected failure");
            return std::nullopt;
        };
        const auto r = s.write("F7", s.hooks(&ops));
        EXPECT_EQ(r.outcome, 2);
        EXPECT_EQ(r.message, "injected failure");
        EXPECT_EQ(readAll(s.file), kOld);
        EXPECT_TRUE(s.workEmpty());
    }
    {
        // During the swap: never reported as "nothing was changed".
        Scene s;
        HookedFileOps ops(s.real);
        ops.hook = [&](Slot slot, const Path& path) -> std::optional<Status> {
            // The first move of the settings file itself: the swap has begun.
            if ((slot == Slot::moveChecked || slot == Slot::moveFile) && path.filename() == "keys.ini")
                throw std::runtime_error("injected failure");
            return std::nullopt;
        };
        const auto r = s.write("F7", s.hooks(&ops));
        EXPECT_NE(r.outcome, 2) << hotkeys::describe(r);
        EXPECT_NE(r.outcome, 0);
        EXPECT_EQ(r.message, "injected failure");
        const std::string now = fs::exists(s.file) ? readAll(s.file) : "<missing>";
        const int pending = hotkeys::pendingRestore(s.fx.game, s.hooks());
        EXPECT_TRUE(now == kOld || now == kNew || pending != 0) << now;
        // The outcome follows what is pending after the failure: state 1 gives 4, state 2 gives 5,
        // and nothing pending gives 6.
        EXPECT_EQ(r.outcome, pending == 1 ? 4 : pending == 2 ? 5 : 6);
        EXPECT_TRUE(s.workEmpty());
        if (pending != 0) {
            const auto back = hotkeys::restore(s.fx.game, s.hooks());
            EXPECT_TRUE(back.ok) << back.message;
            EXPECT_EQ(readAll(s.file), kOld);
        }
    }
}

// The walk is shared out over three tests, each killing at every third file
// call, so that each stays well inside its time limit on a loaded machine.
// The walk's child: the key change on the scene under args[0], ended before
// file call args[1] (flushes answered at once, as a killed process keeps
// what it wrote).
const testsupport::ChildBody kEndedWrite("hotkey-write-ended", [](const testsupport::ChildArgs& args) {
    Scene s{fs::path(args.at(0))};
    testsupport::NoFlushFileOps fast(s.real);
    // Stacked as in the counting run of the test below, so that call n means the same call in
    // both.
    testsupport::CrashingFileOps crashing(fast, std::stoi(args.at(1)));
    return s.write("F7", s.hooks(&crashing)).outcome;
});

class HotkeyWriteKilled : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Thirds, HotkeyWriteKilled, ::testing::Values(1, 2, 3));

TEST_P(HotkeyWriteKilled, AtEveryFileCallLeavesOldOrNew) {
    int total = 0;
    {
        Scene s;
        testsupport::NoFlushFileOps fast(s.real);
        // With 0 the run is not ended but only counted. It must finish with outcome 0, or the
        // total would not cover a whole change.
        testsupport::CrashingFileOps counting(fast, 0);
        ASSERT_EQ(s.write("F7", s.hooks(&counting)).outcome, 0);
        total = counting.calls();
    }
    ASSERT_GT(total, 5);
    int interrupted = 0;
    int rolledBack = 0;
    std::vector<int> points;
    // Starting at 1, 2 or 3 in steps of 3, the three tests together hit each call once: of ten
    // calls, 1 4 7 10, then 2 5 8, then 3 6 9.
    for (int n = GetParam(); n <= total; n += 3) points.push_back(n);
    struct Point {
        // Declared before the child because members are destroyed in reverse order: the child goes
        // first, then the scene it works in.
        Scene s;
        std::unique_ptr<testsupport::RunningChild> child;
    };
    testsupport::walkAhead<Point>(
        points,
        [](int n) {
            auto p = std::make_unique<Point>();
            p->child = std::make_unique<testsupport::RunningChild>(
                kEndedWrite, testsupport::ChildArgs{p->s.fx.dir.path().string(), std::to_string(n)});
            return p;
        },
        [&](Point& p, int n) {
            SCOPED_TRACE(n);
            Scene& s = p.s;
            // The child must have ended before the folder is read, or it could still be changing
            // the file.
            const auto end = p.child->wait();
            ASSERT_TRUE(testsupport::endedAtItsPointOrFinished(end));
            const std::string now = fs::exists(s.file) ? readAll(s.file) : "<missing>";
            const int pending = hotkeys::pendingRestore(s.fx.game, s.hooks());
            EXPECT_NE(pending, 2);
            // Told without the lock when the folder looks clean: whatever a kill
            // leaves, the locked read agrees.
            if (pending == 0) EXPECT_EQ(repair::unfinishedChangeState(s.fx.game, s.hooks()), 0);
            // Between the two moves of the swap the file is away; the
            // interrupted change then says so and the restore puts it back.
            ASSERT_TRUE(now == kOld || now == kNew || pending == 1) << now;
            if (pending == 1) {
                ++interrupted;
                // Another change is refused until the restore.
                EXPECT_EQ(s.write("F8", s.hooks()).outcome, 2);
                const auto back = hotkeys::restore(s.fx.game, s.hooks());
                EXPECT_TRUE(back.ok) << back.message;
                // An unfinished change is rolled back; one whose commit was
                // already recorded is only closed, with the new text kept.
                const std::string after = readAll(s.file);
                EXPECT_TRUE(after == kOld || after == kNew);
                // If the old text or no file was found, the restore must bring back the old text.
                // With the new text already in place, either ending is right.
                if (now != kNew) {
                    EXPECT_EQ(after, kOld);
                }
                if (after == kOld) ++rolledBack;
                EXPECT_EQ(hotkeys::pendingRestore(s.fx.game, s.hooks()), 0);
            }
        });
    // A failed ASSERT inside a callback only leaves that callback, so the test has to look for it
    // here before judging the totals.
    if (HasFatalFailure()) return;
    // Without these two counts, a walk that missed the swap altogether would pass as well.
    EXPECT_GT(interrupted, 0);
    EXPECT_GT(rolledBack, 0);
}

TEST(HotkeyWrite, PendingRestoreWithoutRegisterOpensNothing) {
    Scene s;
    EXPECT_EQ(hotkeys::pendingRestore(s.fx.game, s.hooks()), 0);
    // Merely asking for a pending restore must not create the folder.
    EXPECT_FALSE(fs::exists(s.fx.game / ".vintrel"));
}

TEST(HotkeyWrite, Describe) {
    hotkeys::WriteResult r;
    r.outcome = 3;
    // Outcome 3 has two wordings, and this flag picks between them: the other program's text was
    // left in place, or the old text was put back. The message follows on its own line only if
    // there is one.
    r.changedByOtherProgram = true;
    r.message = "why";
    EXPECT_EQ(hotkeys::describe(r), "The change was not made. Another program changed the file in the meantime, and it "
                                    "has been left as that program left it.\nwhy");
    r.changedByOtherProgram = false;
    r.message.clear();
    EXPECT_EQ(hotkeys::describe(r), "The change failed and was undone. The file is as it was before.");
    // An outcome without a wording gives an empty text.
    r.outcome = 9;
    EXPECT_EQ(hotkeys::describe(r), "");
}

TEST(HotkeyWrite, InsideAndTimeStamp) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "GTA");
    struct Row { fs::path path; fs::path root; bool inside; };
    // GTAV begins with the same letters as GTA but is another folder, so whole path parts must be
    // compared. The root counts as inside itself, case and a trailing slash do not matter, and
    // ".." is resolved first.
    const Row rows[] = {
        {dir / "GTA", dir / "GTA", true},         {dir / "GTA/sub", dir / "GTA", true},
        {dir / "gta/sub/x", dir / "GTA", true},   {dir / "GTAV", dir / "GTA", false},
        {dir.path(), dir / "GTA", false},         {dir / "GTA/../other", dir / "GTA", false},
        {dir / "GTA/", dir / "GTA", true},
    };
    for (const auto& r : rows) EXPECT_EQ(hotkeys::isInside(r.path, r.root), r.inside) << r.path;
    const std::string t = hotkeys::timeStamp();
    // Eight characters, an underscore and six more make 15. The length must hold before position 8
    // is read.
    ASSERT_EQ(t.size(), 15u);
    EXPECT_EQ(t[8], '_');
}

}  // namespace
