// Start-up logic without a window: the command line, the settings store of a
// run, settings defaults, ranges and one-run overrides, the placeholder
// folder, the check's field of the status line and the texts of a partial
// undo.
#include <gtest/gtest.h>

#include <wx/config.h>
#include <wx/fileconf.h>

#include "app/command_line.h"
#include "app/headless.h"
#include "views/installation_context.h"
#include "app/main_frame.h"
#include "foundation/settings_store.h"
#include "foundation/version.h"
#include "game/app_settings.h"
#include "game/gamedir.h"
#include "platform/userdirs.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "ui/theme.h"

namespace {

namespace fs = std::filesystem;
using app::CommandLine;

// The lookup is a plain scan from the front that doesn't track which words were already taken as
// values. "--theme" at position 1 yields position 2, and the search for "--game-dir" then matches
// that same position 2 and yields position 3, so neither "/a" nor "/b" is reached. Where the last
// occurrence has to win, as for the settings of a run, argValue's first match isn't enough.
TEST(CommandLineTest, OptionsAndValues) {
    const CommandLine args{"vintrel", "--theme", "--game-dir", "--game-dir", "/a", "--game-dir", "/b", "--shots"};
    EXPECT_EQ(app::argValue(args, "--theme"), "--game-dir");  // a value may look like an option
    EXPECT_EQ(app::argValue(args, "--game-dir"), "--game-dir");
    EXPECT_EQ(app::argValue(args, "--shots"), "");  // last: no value
    EXPECT_TRUE(app::hasArg(args, "--shots"));
    // Option names are compared with their case, which is why "--Game-Dir" is an unknown option in
    // the next test.
    EXPECT_FALSE(app::hasArg(args, "--Theme"));
    // "--shots" does not make a run a test mode on its own.
    EXPECT_FALSE(app::hasTestModeSwitch(args));
    EXPECT_TRUE(app::hasTestModeSwitch({"vintrel", "--self-test"}));
}

// What the command line answers before anything starts: the usage, the
// version, or what was wrong with exit code 2; -1: the program runs.
TEST(CommandLineTest, AnswersBeforeTheProgramStarts) {
    // The folder and the file have to exist on disk, because the answer depends on what --game-dir
    // points to: a folder lets the program run, a file or a missing path gives exit code 2.
    testsupport::TempDir dir;
    const std::string folder = dir.path().string();
    dir.write("file.txt", "x");
    const std::string file = (dir.path() / "file.txt").string();
    const struct {
        CommandLine args;
        int exitCode;
        const char* out;  // a part of stdout
        const char* err;  // a part of stderr
    } rows[] = {
        {{"vintrel"}, -1, "", ""},
        {{"vintrel", "--help"}, 0, "--scheduled-snapshot", ""},
        {{"vintrel", "-h"}, 0, "Exit codes:", ""},
        {{"vintrel", "--game-dir", folder, "--help"}, 0, "Usage: vintrel", ""},
        {{"vintrel", "--version"}, 0, "Vintrel " VINTREL_VERSION "\n", ""},
        {{"vintrel", "--bogus"}, 2, "", "unknown option '--bogus'\nTry 'vintrel --help'"},
        {{"vintrel", "game-folder"}, 2, "", "unknown option 'game-folder'"},
        {{"vintrel", "--Game-Dir", folder}, 2, "", "unknown option '--Game-Dir'"},
        {{"vintrel", "--game-dir"}, 2, "", "option '--game-dir' needs a value"},
        {{"vintrel", "--gui-test", "report.txt"}, 2, "", "option '--gui-test' needs two values"},
        {{"vintrel", "--snapshot-dir", "--help"}, -1, "", ""},  // a value may look like an option
        {{"vintrel", "--game-dir", folder, "--theme", "dark", "--config-file", "c.ini"}, -1, "", ""},
        {{"vintrel", "--game-dir", folder + "/missing"}, 2, "", "--game-dir does not exist: "},
        {{"vintrel", "--game-dir", file}, 2, "", "--game-dir is not a folder: "},
        {{"vintrel", "--game-dir", folder + "/missing", "--game-dir", folder}, -1, "", ""},  // the last one counts
        // The scheduled run and the test modes refuse a missing folder themselves.
        {{"vintrel", "--scheduled-snapshot", "--game-dir", folder + "/missing"}, -1, "", ""},
        {{"vintrel", "--self-test", "r.txt", "--game-dir", folder + "/missing"}, -1, "", ""},
    };
    for (const auto& row : rows) {
        // The joined arguments label a failure, since the rows share one set of checks.
        std::string line;
        for (const std::string& a : row.args) line += a + " ";
        const app::CommandLineAnswer answer = app::answerCommandLine(row.args);
        EXPECT_EQ(answer.exitCode, row.exitCode) << line;
        // Searching for "" succeeds at position 0, so an empty expectation in a row checks nothing
        // here. That a stream stayed empty is checked by the two conditions below.
        EXPECT_NE(answer.out.find(row.out), std::string::npos) << line << "\n" << answer.out;
        EXPECT_NE(answer.err.find(row.err), std::string::npos) << line << "\n" << answer.err;
        // The three exit codes split the streams: 0 may write to stdout only, 2 to stderr only,
        // and -1 meets both conditions, so a run that goes on prints nothing.
        if (row.exitCode != 0) EXPECT_EQ(answer.out, "") << line;
        if (row.exitCode <= 0) EXPECT_EQ(answer.err, "") << line;
    }
    // The usage names every option the program reads.
    for (const char* option : {"--config-file", "--game-dir", "--snapshot-dir", "--theme", "--test-installations",
                               "--scheduled-snapshot", "--schedule-log", "--gui-test", "--layout-test", "--self-test",
                               "--shots", "--help", "--version"})
        EXPECT_NE(app::usageText().find(option), std::string::npos) << option;
}

// The order of choice is --config-file with a value, then --gui-test, then --layout-test. A test
// mode's file is its first value with ".settings.ini" appended, so a report "r.txt" gives
// "r.txt.settings.ini".
TEST(CommandLineTest, SettingsFileOfTheRun) {
    EXPECT_EQ(app::settingsFileFor({"v", "--config-file", "c.ini", "--gui-test", "r"}), "c.ini");
    // An empty or missing config value falls to the test modes.
    EXPECT_EQ(app::settingsFileFor({"v", "--config-file", "", "--gui-test", "r.txt", "arch"}), "r.txt.settings.ini");
    EXPECT_EQ(app::settingsFileFor({"v", "--config-file"}), "");
    // Without a value the suffix is appended to an empty string, which leaves the bare suffix
    // rather than an empty result.
    EXPECT_EQ(app::settingsFileFor({"v", "--gui-test"}), ".settings.ini");
    // --gui-test wins although it comes second, so the choice goes by option and not by position.
    EXPECT_EQ(app::settingsFileFor({"v", "--layout-test", "L", "--gui-test", "G"}), "G.settings.ini");
    EXPECT_EQ(app::settingsFileFor({"v", "--layout-test", "L"}), "L.settings.ini");
    EXPECT_EQ(app::settingsFileFor({"v", "--self-test", "S"}), "");
}

// An occurrence counts only if two words follow it. The third has just "x", so the search settles
// on the second and gives "r2" and "a2"; with no complete occurrence both strings are empty.
TEST(CommandLineTest, GuiTestTakesTheLastOccurrenceWithTwoValues) {
    EXPECT_EQ(app::guiTestArgs({"v", "--gui-test", "r1", "a1", "--gui-test", "r2", "a2", "--gui-test", "x"}),
              std::make_pair(std::string("r2"), std::string("a2")));
    EXPECT_EQ(app::guiTestArgs({"v", "--gui-test"}), std::make_pair(std::string(), std::string()));
}

TEST(CommandLineTest, TestInstallations) {
    // No switch gives no list at all, which differs from an empty list. AppTest::open relies on
    // this: it replaces the candidate override for a list, even an empty one, and otherwise leaves
    // the one from SetUp.
    EXPECT_FALSE(app::testInstallations({"v"}).has_value());
    for (const CommandLine& empty : {CommandLine{"v", "--test-installations", "none"},
                                     CommandLine{"v", "--test-installations", ";;"},
                                     CommandLine{"v", "--test-installations"}}) {
        auto list = app::testInstallations(empty);
        ASSERT_TRUE(list.has_value());
        EXPECT_TRUE(list->empty());
    }
    // The value is split at ";", then empty pieces and the word "none" are dropped. Five pieces
    // here leave three folders, and " /b " keeps its blanks because a path may contain them.
    auto list = app::testInstallations({"v", "--test-installations", "/a; /b ;none;;/c"});
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, (std::vector<fs::path>{"/a", " /b ", "/c"}));  // blanks kept
}

// Points the per-user folders and the settings store into a temporary folder, so that the tests
// read and write a store of their own. The environment is set before the store is opened.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", (dir / "config").string());
        env.set("XDG_DATA_HOME", (dir / "data").string());
        env.set("XDG_CACHE_HOME", (dir / "cache").string());
        settings::useSettingsFile(dir / "s.ini");
    }
    // Set(nullptr) hands back the previous config object, which the caller then owns. TearDown
    // runs before the members are destroyed, so the temporary folder still exists while the object
    // is deleted.
    void TearDown() override { delete wxConfigBase::Set(nullptr); }
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
};

TEST_F(SettingsTest, FreshStoreGivesTheDefaults) {
    const settings::AppSettings s = settings::loadSettings({"v"});
    EXPECT_TRUE(s.gameDir.empty());
    EXPECT_TRUE(s.gameDirs.empty());
    EXPECT_EQ(s.snapshotDir, settings::userDataFolder() / "vintrel_snapshots");
    EXPECT_TRUE(s.snapshotBeforeInstall);
    EXPECT_TRUE(s.safetySnapshotBeforeRestore);
    EXPECT_EQ(s.repairSnapshotDays, 30);
    // A default-constructed value set must agree with what loading an empty store gives; the 30
    // days are checked on both sides.
    const settings::SettingsValues v;
    EXPECT_EQ(v.theme, "dark");
    EXPECT_EQ(v.repairSnapshotDays, 30);
    // The first save writes the default snapshot folder in full.
    ASSERT_TRUE(settings::saveSettings(s));
    wxString stored;
    wxConfigBase::Get()->Read("/SnapshotDir", &stored);
    EXPECT_EQ(stored.utf8_string(), (settings::userDataFolder() / "vintrel_snapshots").string());
}

// A value outside 1 to 365 is replaced, not clamped: 366 becomes 30 and not 365, and 0 becomes 30
// and not 1. Writing through the config object puts such values in the store without going through
// saveSettings.
TEST_F(SettingsTest, DaysOutsideTheRangeReadAsThirty) {
    for (long days : {0L, -5L, 366L, 1000L}) {
        wxConfigBase::Get()->Write("/RepairSnapshotDays", days);
        EXPECT_EQ(settings::loadSettings({"v"}).repairSnapshotDays, 30) << days;
    }
    // Both ends of the range are valid.
    for (long days : {1L, 365L}) {
        wxConfigBase::Get()->Write("/RepairSnapshotDays", days);
        EXPECT_EQ(settings::loadSettings({"v"}).repairSnapshotDays, days);
    }
}

TEST_F(SettingsTest, OneRunOverridesAreNeverWritten) {
    wxConfigBase::Get()->Write("/GameDir", "/stored");
    wxConfigBase::Get()->Write("/GameDirs", "/stored|/older");
    settings::AppSettings s =
        settings::loadSettings({"v", "--game-dir", "/first", "--game-dir", "/second", "--snapshot-dir", ""});
    // Loading takes the last --game-dir, unlike argValue, which takes the first.
    EXPECT_EQ(s.gameDir, "/second");  // the last occurrence wins
    EXPECT_TRUE(s.gameDirFromArgs);
    // An empty value still counts as given: it replaces the default folder and sets the flag that
    // marks it as coming from the arguments.
    EXPECT_TRUE(s.snapshotDir.empty());
    EXPECT_TRUE(s.snapshotDirFromArgs);
    // An ordinary change in the same save shows that saving did write, and that just the
    // overridden folders were held back.
    s.repairSnapshotDays = 7;
    ASSERT_TRUE(settings::saveSettings(s));
    wxString gameDir, gameDirs;
    long days = 0;
    wxConfigBase::Get()->Read("/GameDir", &gameDir);
    wxConfigBase::Get()->Read("/GameDirs", &gameDirs);
    wxConfigBase::Get()->Read("/RepairSnapshotDays", &days);
    EXPECT_EQ(gameDir, "/stored");
    EXPECT_EQ(gameDirs, "/stored|/older");
    EXPECT_EQ(days, 7);
    // The entry is absent, not empty. Without the override, the same save would have written the
    // default folder, as in the test of a fresh store.
    EXPECT_FALSE(wxConfigBase::Get()->HasEntry("/SnapshotDir"));
}

// Loading cuts the twelve folders to ten. Saving "/G3/" treats it as equal to "/g3", ignoring case
// and the trailing slash: the old entry goes and the new spelling is put first, so 10 - 1 + 1 = 10
// entries remain, with nine bars between them.
TEST_F(SettingsTest, RememberedFoldersKeepTenAndMoveAnEqualFolderToTheFront) {
    std::string twelve;
    for (int i = 0; i < 12; ++i) twelve += (i ? "|" : "") + std::string("/g") + std::to_string(i);
    wxConfigBase::Get()->Write("/GameDirs", wxString(twelve));
    settings::AppSettings s = settings::loadSettings({"v"});
    EXPECT_EQ(s.gameDirs.size(), 10u);
    s.gameDir = "/G3/";
    ASSERT_TRUE(settings::saveSettings(s));
    wxString stored;
    wxConfigBase::Get()->Read("/GameDirs", &stored);
    EXPECT_EQ(stored.BeforeFirst('|'), "/G3/");
    EXPECT_EQ(stored.Freq('|'), 9);
    EXPECT_EQ(stored.Find("/g3|"), wxNOT_FOUND);
}

TEST_F(SettingsTest, RelativeConfigFileIsTakenFromTheCurrentFolder) {
    // The current folder belongs to the whole process, so it is put back for the tests that
    // follow.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    settings::useSettingsFile("rel.ini");
    wxConfigBase::Get()->Write("/Theme", "light");
    // Writes the file out now, so that its place can be checked without waiting for the config
    // object to be deleted.
    wxConfigBase::Get()->Flush();
    fs::current_path(before);
    EXPECT_TRUE(fs::exists(dir / "rel.ini"));
}

TEST_F(SettingsTest, PlaceholderFolderIsAbsoluteAndPrivate) {
    const fs::path& p = noGameFolderPlaceholder();
    EXPECT_TRUE(p.is_absolute());
    EXPECT_EQ(p.filename(), "vintrel_no_game_folder_selected");
    // The folder does not lie directly in the system's temporary folder, which other programs
    // share.
    EXPECT_NE(p.parent_path(), fs::temp_directory_path());
    // The same path for the whole run, whatever a view does with its copy.
    fs::path copy = p;
    copy /= "x";
    EXPECT_EQ(noGameFolderPlaceholder().filename(), "vintrel_no_game_folder_selected");
}

// The check's field says "no game folder" for every kind but GTA V Legacy,
// whatever the last check found; with a game folder the running check comes
// before its counts, and errors weigh more than warnings.
TEST(CheckStatusLine, TextAndToneFollowTheFolderAndTheLastCheck) {
    struct Case {
        int kind;
        bool running;
        std::size_t errors, warnings;
        const char* text;
        int tone;
    } cases[] = {
        {gamedir::kMissing, false, 2, 1, "Check: no game folder", ui::Muted},
        {gamedir::kNotGameFolder, true, 0, 0, "Check: no game folder", ui::Muted},
        {gamedir::kEnhanced, false, 0, 0, "Check: no game folder", ui::Muted},
        {gamedir::kLegacy, true, 2, 1, "Check: running...", ui::Muted},
        {gamedir::kLegacy, false, 0, 0, "Check: no errors or warnings", ui::Ok},
        {gamedir::kLegacy, false, 0, 3, "Check: 0 errors, 3 warnings", ui::Warning},
        {gamedir::kLegacy, false, 2, 0, "Check: 2 errors, 0 warnings", ui::Error},
        {gamedir::kLegacy, false, 2, 1, "Check: 2 errors, 1 warnings", ui::Error},
    };
    // For a Legacy folder, 0 errors and 3 warnings give the Warning tone, while 2 errors give
    // Error with or without warnings. Rows of other kinds carry counts or a running check to show
    // that the kind is decided first.
    for (const Case& c : cases) {
        const CheckStatusLine line = checkStatusLine(c.kind, c.running, c.errors, c.warnings);
        EXPECT_EQ(line.text, c.text) << c.kind << " " << c.running;
        EXPECT_EQ(line.tone, c.tone) << c.text;
    }
}

// Of the 23 names f0 to f22, the first twenty, up to f19, are listed and the other 23 - 20 = 3
// become the "... and 3 more" line. The 5 is the number of files already undone and has no bearing
// on the list.
TEST(UndoTexts, PartialUndoListsTwentyFilesAndCountsTheRest) {
    std::vector<std::string> left;
    for (int i = 0; i < 23; ++i) left.push_back("mods/f" + std::to_string(i));
    const std::string text = partialUndoText(5, left).utf8_string();
    // rfind with position 0 tests for a prefix: it can match only at the start of the text.
    EXPECT_EQ(text.rfind("The installation was undone in part: 5 file(s) removed or put back.", 0), 0u);
    EXPECT_NE(text.find("    mods/f19\n"), std::string::npos);
    EXPECT_EQ(text.find("mods/f20"), std::string::npos);
    EXPECT_NE(text.find("    ... and 3 more\n"), std::string::npos);
    EXPECT_NE(text.find("\nThe question comes back at the next start."), std::string::npos);
    // With nothing left over, the list and its count line drop out and the two sentences follow
    // each other directly.
    const std::string none = partialUndoText(2, {}).utf8_string();
    EXPECT_EQ(none,
              "The installation was undone in part: 2 file(s) removed or put back.\n"
              "The question comes back at the next start.");
}

}  // namespace

namespace {

// The hint printed without a display is for pasting: each system's form
// names the program in its own quoting and a settings file in its own syntax.
TEST(NoDisplayHint, EachSystemsFormIsItsOwnSyntax) {
    // The system is a parameter, so both forms are tested wherever the tests run. `hasNot` holds
    // pieces of the other system's syntax, or quotes that the path doesn't need.
    struct Row {
        bool windows;
        std::filesystem::path program;
        std::vector<std::string> has;
        std::vector<std::string> hasNot;
    };
    // A path with a space is quoted, in single quotes for the shell and double quotes for the
    // Command Prompt, while "/usr/bin/vintrel" stays bare. In the Windows form no blank stands
    // before "&", because echo would write it into the settings file.
    const Row rows[] = {
        {false, "/opt/my games/vintrel", {"DISPLAY is not set", "'/opt/my games/vintrel' --scheduled-snapshot",
                                          "printf '[Schedule]\\nFrequency=daily\\n' > \"$cfg\""},
         {"%TEMP%", "Command Prompt"}},
        {false, "/usr/bin/vintrel", {"\n  /usr/bin/vintrel --scheduled-snapshot"}, {"'/usr/bin"}},
        {true, "C:\\Program Files\\Vintrel\\vintrel.exe",
         {"signed-in user", "(echo [Schedule]& echo Frequency=daily) > \"%TEMP%\\vintrel-schedule.ini\"",
          "\"C:\\Program Files\\Vintrel\\vintrel.exe\" --scheduled-snapshot --config-file "
          "\"%TEMP%\\vintrel-schedule.ini\" --game-dir DIR --snapshot-dir DIR"},
         {"DISPLAY", "$cfg", "mktemp", "'"}},
    };
    for (const Row& row : rows) {
        const std::string text = app::noDisplayText(row.program, row.windows);
        for (const std::string& part : row.has) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
        for (const std::string& part : row.hasNot) EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
    }
}

}  // namespace
