// "vintrel --self-test" run as a user would start it, on the headless
// display: the report it writes, and the start-up follow-ups that a test run
// leaves alone unless the game folder is a synthetic test folder.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "game/install_ledger.h"
#include "selftest/test_files.h"
#include "support/crash.h"
#include "support/game_fixture.h"
#include "support/synthetic_folders.h"
#include "selftest_fixture.h"
#include "support/tempdir.h"

// Starts the program as a child process over folders in a temporary directory and judges it by its
// exit code, its report file and what is left on disk. legacyFolder(), killedInstall() and mark()
// prepare the state that a run meets, run() starts the child and waits for it, and reportLines()
// and valueOf() take the report apart. The marker file is what the tests switch on or off to see
// which start-up steps a test mode performs.
extern char** environ;

namespace fs = std::filesystem;
using selftest::readWholeFile;
using selftest::writeTextFile;

namespace {

// A new fixture object is made for each test, so dir starts empty each time, while several run()
// calls within one test share the same settings, data and cache.
class GuiSelfTestRun : public ::testing::Test {
protected:
    // GTEST_SKIP() in SetUp() keeps the test body from running too, so run() is not reached
    // without a program. An empty variable counts as unset.
    void SetUp() override {
        const char* exe = std::getenv("VINTREL_EXE");
        if (!exe || !*exe) GTEST_SKIP() << "VINTREL_EXE is not set";
        program = exe;
    }

    // Leaves the marker out on purpose: a run has to treat the result as a real installation until
    // mark() is called.
    fs::path legacyFolder(const std::string& name) const {
        writeTextFile(dir / name / "GTA5.exe", "exe");
        writeTextFile(dir / name / "update" / "update.rpf", "rpf");
        return dir / name;
    }
    void mark(const fs::path& game) const { writeTextFile(game / "SYNTHETIC_TEST_FOLDER.txt", "test"); }

    // A child starts an installation of one file and dies after it.
    void killedInstall(const fs::path& game) const {
        writeTextFile(dir / "mod" / "a.asi", "new a");
        // The return values 1 to 3 tell which step failed. Success leaves through _exit(), which
        // runs no destructors, so pending gets no chance to finish or roll back and the folder
        // stays as a sudden death would leave it.
        const auto end = testsupport::runInChild([&] {
            InstallLedger ledger(game);
            if (!ledger.load()) return 1;
            auto pending = ledger.beginInstall("Fast Cars", InstallType::asi, "1.0", "test");
            if (!pending) return 2;
            std::error_code ec;
            if (!pending->installFile(dir / "mod" / "a.asi", "a.asi", ec)) return 3;
            ::_exit(0);
        });
        ASSERT_TRUE(end.exited);
        ASSERT_EQ(end.exitCode, 0);
        ASSERT_TRUE(fs::exists(game / "a.asi"));
    }

    // Runs the program with its own per-user folders; its exit code, or -1
    // when it did not end within two minutes.
    // `extraEnv` entries ("NAME=value") replace the inherited ones; `exe`
    // replaces the program under test.
    int run(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {},
            const fs::path& exe = {}) const {
        // The program's path becomes argv[0], and posix_spawn() below takes the file to start from
        // there. It does no PATH search, so this has to be a usable path.
        args.insert(args.begin(), exe.empty() ? program.string() : exe.string());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            // Inherited XDG_ variables are dropped as a group, including those that are not set
            // again below.
            bool replaced = entry.rfind("XDG_", 0) == 0;
            // The compared prefix keeps its "=": for "VINTREL_LANG=de" it is "VINTREL_LANG=", so a
            // longer name with the same beginning stays. Without the removal the child would get
            // the name twice, and a lookup could find the inherited value.
            for (const auto& extra : extraEnv)
                if (entry.rfind(extra.substr(0, extra.find('=') + 1), 0) == 0) replaced = true;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
        env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
        env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
        // These arrays point into the strings of args and env, so neither vector may change from
        // here until the spawn. The closing nullptr of each is how posix_spawn() finds the end.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        // The negative results lie outside the exit codes 0 to 255: -2 means the program could not
        // be started, -3 that it ended without a normal exit, such as by a signal.
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -2;
        int status = 0;
        // 1200 turns of 100 ms make the two minutes. With WNOHANG, waitpid() returns 0 while the
        // child runs and its pid once it has ended, which also reaps it; after the kill, the
        // blocking call does the reaping.
        for (int waited = 0; waited < 1200; ++waited) {
            if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }

    // splitLines() also accepts a last line without a line break, so the ending is checked here on
    // the raw text. It is an EXPECT because ASSERT macros cannot be used in a function that
    // returns a value.
    std::vector<std::string> reportLines(const fs::path& report) const {
        const std::string text = readWholeFile(report);
        EXPECT_TRUE(!text.empty() && text.back() == '\n') << "the report ends with a line break";
        return splitLines(text);
    }
    // The first line with the prefix wins. "(missing)" keeps an absent line apart from a line
    // whose value is empty, which some tests expect.
    static std::string valueOf(const std::vector<std::string>& lines, const std::string& prefix) {
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
        return "(missing)";
    }

    testsupport::TempDir dir;
    fs::path program;
};

}  // namespace

TEST_F(GuiSelfTestRun, ReportsWhatTheRunningWindowShows) {
    const fs::path game = legacyFolder("game");
    const fs::path report = dir / "report.txt";
    ASSERT_EQ(run({"--self-test", report.string(), "--config-file", (dir / "settings.ini").string(), "--game-dir",
                   game.string(), "--snapshot-dir", (dir / "snaps").string(), "--test-installations", "none"}),
              0);
    const auto lines = reportLines(report);
    // The count is exact: the heading, 22 named values (ten of them the views) and the closing OK.
    // A line added to the report needs a change here as well.
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines.front(), "Vintrel self-test");
    EXPECT_EQ(valueOf(lines, "title: ").rfind("Vintrel ", 0), 0u);
    EXPECT_EQ(valueOf(lines, "game folder shown: "), game.string());
    EXPECT_EQ(valueOf(lines, "views enabled: "), "yes");
    EXPECT_EQ(valueOf(lines, "view at start: "), "Library");
    // This text holds only on a display with scale factor 1 and 96 dpi, so the test depends on how
    // the display is set up.
    EXPECT_EQ(valueOf(lines, "dpi awareness: "), "per monitor (GTK scale factor 1), window dpi 96");
    // Only the presence of the three status fields is checked; their texts are left open.
    EXPECT_NE(valueOf(lines, "status bar 0: "), "(missing)");
    EXPECT_NE(valueOf(lines, "status bar 1: "), "(missing)");
    EXPECT_NE(valueOf(lines, "status bar 2: "), "(missing)");
    EXPECT_EQ(valueOf(lines, "side menu: "),
              "Library, Install, Vehicles, Plugins, Snapshots, Check, Troubleshooting, AI Repair, Account, Settings");
    const char* names[] = {"Library", "Install",         "Vehicles",  "Plugins", "Snapshots",
                           "Check",   "Troubleshooting", "AI Repair", "Account", "Settings"};
    // The views are numbered in the order of the side menu, so names has to follow the same order
    // as the list above.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(valueOf(lines, "view " + std::to_string(i) + ": "), std::string(names[i]) + " - shown");
    // Given on the command line for this run only: nothing was saved.
    EXPECT_EQ(valueOf(lines, "saved game folder: "), "");
    EXPECT_EQ(valueOf(lines, "translated 'Settings': "), "Settings");
    EXPECT_EQ(valueOf(lines, "dialogs: "), "0 shown or answered, 0 without an owner window");
    EXPECT_EQ(lines.back(), "OK");
}

// A test run on a real installation must not change it: the start-up's
// recovery of an unfinished installation waits for a run without a test mode.
TEST_F(GuiSelfTestRun, UnfinishedInstallationIsLeftAloneInAnUnmarkedFolder) {
    const fs::path game = legacyFolder("game");
    killedInstall(game);
    const fs::path report = dir / "report.txt";
    ASSERT_EQ(run({"--self-test", report.string(), "--config-file", (dir / "settings.ini").string(), "--game-dir",
                   game.string(), "--test-installations", "none"}),
              0);
    const auto lines = reportLines(report);
    EXPECT_EQ(valueOf(lines, "dialogs: "), "0 shown or answered, 0 without an owner window");
    // The file from the killed installation is still in place; a recovery would have removed it,
    // as the second run shows.
    EXPECT_EQ(readWholeFile(game / "a.asi"), "new a");
    EXPECT_EQ(lines.back(), "OK");

    // In a synthetic folder the question comes and the hook answers it (Undo).
    mark(game);
    // The arguments are those of the first run, and the unfinished installation is still there
    // because that run left it alone. The marker is the only thing the test changes in between.
    ASSERT_EQ(run({"--self-test", report.string(), "--config-file", (dir / "settings.ini").string(), "--game-dir",
                   game.string(), "--test-installations", "none"}),
              0);
    const auto marked = reportLines(report);
    EXPECT_NE(valueOf(marked, "dialogs: "), "0 shown or answered, 0 without an owner window");
    // The file did not exist before the killed installation, so undoing it means that the file is
    // gone, not that older content returns.
    EXPECT_FALSE(fs::exists(game / "a.asi"));
}

// Nor may it choose an installation and save it into the settings.
TEST_F(GuiSelfTestRun, InstallationSearchSavesNothingUnlessTheFolderIsMarked) {
    const fs::path found = legacyFolder("found");
    const fs::path settings = dir / "settings.ini";
    const fs::path report = dir / "report.txt";
    // No --game-dir is given and no folder is saved yet, so the program has to search;
    // --test-installations supplies the one folder to be found.
    ASSERT_EQ(run({"--self-test", report.string(), "--config-file", settings.string(), "--test-installations",
                   found.string()}),
              0);
    auto lines = reportLines(report);
    EXPECT_EQ(valueOf(lines, "game folder shown: "), "");
    EXPECT_EQ(valueOf(lines, "saved game folder: "), "");
    // The settings file is read directly as well, so the result does not rest on the report alone.
    EXPECT_EQ(readWholeFile(settings).find("GameDir"), std::string::npos);

    // This folder holds the marker but no game files, so the search still takes place. The folder
    // that was found carries no marker: what permits saving is the mark on the folder the run
    // started with.
    const fs::path synthetic = dir / "synthetic";
    mark(synthetic);
    writeTextFile(settings, "GameDir=" + synthetic.string() + "\n");
    ASSERT_EQ(run({"--self-test", report.string(), "--config-file", settings.string(), "--test-installations",
                   found.string()}),
              0);
    lines = reportLines(report);
    EXPECT_EQ(valueOf(lines, "saved game folder: "), found.string());
}

// The GUI test stops before it changes anything when a folder is not marked
// as a synthetic test folder, or the texts are not English: the report holds
// the header and the refusal, and both folders are as they were.
TEST_F(GuiSelfTestRun, TheGuiTestRefusesBeforeItChangesAnything) {
    const std::string gameRefusal =
        "REFUSED: the game folder is not marked as a synthetic test folder (SYNTHETIC_TEST_FOLDER.txt). Nothing was "
        "done.";
    const std::string snapshotRefusal =
        "REFUSED: the snapshot folder is not empty and not marked as a synthetic test folder "
        "(SYNTHETIC_TEST_FOLDER.txt). Nothing was done.";
    const std::string languageRefusal = "REFUSED: run with VINTREL_LANG=en - the test compares texts in English.";

    // A copy of the program (with its window program) with a German catalogue beside it.
    const fs::path german = dir / "german" / "vintrel";
    fs::create_directories(german.parent_path());
    // Both executables are placed side by side, as they are in the original folder. A hard link
    // works only within one file system, so a failure falls back to a copy; that call sets ec
    // anew, and the assertion judges whichever ran last.
    for (const fs::path& file : {program, program.parent_path() / "vintrel-gui"}) {
        const fs::path copy = german.parent_path() / file.filename();
        std::error_code ec;
        fs::create_hard_link(file, copy, ec);
        if (ec) fs::copy_file(file, copy, ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    // The entry with the empty msgid is the catalogue's header, which states the character set.
    // One translated text follows it.
    writeTextFile(dir / "german" / "lang" / "de.po",
                  "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                  "msgid \"Create\"\nmsgstr \"Erstellen\"\n");

    // change spoils one condition in folders that are otherwise acceptable. german defaults to
    // false, so only the language case names it.
    struct Case {
        const char* what;
        std::function<void(const testsupport::SyntheticFolders&)> change;
        std::string refusal;
        bool german = false;
    };
    // The first two cases show that the marker must exist under its exact name, letter case
    // included. The third puts a file into the snapshot folder, which is accepted without a marker
    // only while it is empty.
    const std::vector<Case> cases = {
        {"no marker", [](const auto& f) { fs::remove(f.game / "SYNTHETIC_TEST_FOLDER.txt"); }, gameRefusal},
        {"marker in other letter case",
         [](const auto& f) { fs::rename(f.game / "SYNTHETIC_TEST_FOLDER.txt", f.game / "synthetic_test_folder.txt"); },
         gameRefusal},
        {"a snapshot in an unmarked snapshot folder",
         [](const auto& f) {
             writeTextFile(f.snapshots / "2026-01-01_120000" / "GTA5.exe", "a user's snapshot");
         },
         snapshotRefusal},
        {"another language", [](const auto&) {}, languageRefusal, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets folders of its own, case0 to case3, so one case's change cannot cause the
        // refusal of the next.
        const auto folders = testsupport::writeSyntheticFolders(dir / ("case" + std::to_string(n++)));
        c.change(folders);
        // Both trees are recorded after change(), so the comparison at the end shows what the
        // program did and not what the case itself altered.
        const auto game = testsupport::treeContents(folders.game);
        const auto snapshots = testsupport::treeContents(folders.snapshots);
        // The report has to stay outside the two compared trees, or writing it would count as a
        // change.
        const fs::path report = folders.archives.parent_path() / "report.txt";
        // The exit code is 0 for a refusal too, so only the report tells it from a completed test.
        // An empty last argument makes run() use the normal program.
        ASSERT_EQ(run({"--gui-test", report.string(), folders.archives.string(), "--game-dir", folders.game.string(),
                       "--snapshot-dir", folders.snapshots.string(), "--test-installations", "none"},
                      {c.german ? "VINTREL_LANG=de" : "VINTREL_LANG=en"}, c.german ? german : fs::path()),
                  0);
        // The whole report is compared, so a single line from any later step would fail the case.
        EXPECT_EQ(reportLines(report), (std::vector<std::string>{"Vintrel GUI test", c.refusal}));
        EXPECT_EQ(testsupport::treeContents(folders.game), game);
        EXPECT_EQ(testsupport::treeContents(folders.snapshots), snapshots);
    }
}
