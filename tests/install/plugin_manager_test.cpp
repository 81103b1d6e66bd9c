// The plugin manager's scan and its ini file: the listing table, the ini's
// bytes, how lines are read, where the file lies and the protected key.
#include <gtest/gtest.h>

#include "foundation/crypto.h"
#include "install/plugin_manager.h"
#include "platform/fs.h"
#include "support/pe_builder.h"
#include "support/scoped_env.h"
#include "support/special_files.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::readAll;
using testsupport::TempDir;

namespace {

// One progress report. The comparison lets a whole scan be checked as one list, in which a
// missing, extra or reordered report fails.
struct Step {
    std::uint64_t done, total;
    std::string text;
    bool operator==(const Step& o) const { return done == o.done && total == o.total && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, const Step& s) { return os << s.done << "/" << s.total << " " << s.text; }

// The order of the members matters: game is built from dir, and dir is destroyed last, after the
// environment that points into it. The callback from progress() holds a pointer to this object, so
// it must not outlive it.
struct Folder {
    TempDir dir;
    testsupport::ScopedEnv env;
    fs::path game = dir / "game";
    PluginManager pm;
    std::vector<Step> steps;
    std::atomic<bool> cancel{false};
    Folder() {
        // Set before the first scan or save, so that neither reads or writes the settings of the
        // user who runs the tests.
        env.userFoldersIn(dir.path());
        env.dataFolderIn(dir / "data");
        fs::create_directories(game);
        pm.gameDir = game;
        pm.configFile = dir / "vintrel_config.ini";
    }
    PluginManager::Progress progress() {
        return [this](std::uint64_t d, std::uint64_t t, const std::string& s) { steps.push_back({d, t, s}); };
    }
};

}  // namespace

// Five files count, in the order plugins/Corvane, plugins, the game folder, scripts, which gives
// the categories 0 to 3. The text files are left out, with or without .disabled, and so are a
// folder and a pipe that bear a plugin's name.
TEST(PluginManager, ScanTable) {
    Folder f;
    testsupport::writeVersionedExe(f.game / "plugins/Corvane/A.dll", std::array<std::uint16_t, 4>{1, 2, 3, 4});
    f.dir.write("game/plugins/B.dll.disabled", "bee");
    f.dir.write("game/C.asi", "sea");
    f.dir.write("game/plugins/readme.txt.disabled", "no");
    f.dir.write("game/plugins/Upper.DLL", "up");
    f.dir.write("game/scripts/Upper.dll", "script");
    f.dir.write("game/plugins/notes.txt", "no");
    fs::create_directories(f.game / "plugins/folder.dll");
    // A pipe without a writer would block a plain open for reading, so a scan that did not leave
    // it out could hang here.
    if (testsupport::kPosixFiles) {
        ASSERT_TRUE(testsupport::makeFifo(f.game / "plugins/pipe.dll"));
    }
    // The test makes no call to loadConfig, so the scan has to fetch these ids itself. They are
    // found by the name without extension: Upper=7 reaches Upper.DLL.
    f.dir.write("vintrel_config.ini", "[PluginIds]\r\nUpper=7\r\nB=0\r\n");
    f.pm.scan(f.progress(), f.cancel);
    // The total of 5 is known in the first report, so the files are listed before they are read
    // one by one. The closing text repeats 5 of 5.
    EXPECT_EQ(f.steps, (std::vector<Step>{{0, 5, "Scanning plugins..."},
                                          {1, 5, "A (1.2.3.4)"},
                                          {2, 5, "B ()"},
                                          {3, 5, "Upper ()"},
                                          {4, 5, "C ()"},
                                          {5, 5, "Upper ()"},
                                          {5, 5, "Scan complete: 5 plugins found"}}));
    ASSERT_EQ(f.pm.plugins.size(), 5u);
    const PluginInfo& b = f.pm.plugins[1];
    EXPECT_EQ(b.fileName, "B.dll");
    EXPECT_EQ(b.category, 1);
    EXPECT_FALSE(b.enabled);
    // The name shown drops .disabled, while the path keeps it, because it has to lead to the file
    // as it lies on disk; the checksum is read through it.
    EXPECT_EQ(b.path, f.game / "plugins/B.dll.disabled");
    EXPECT_EQ(b.md5, md5File(b.path));
    EXPECT_EQ(b.md5.size(), 32u);
    EXPECT_EQ(b.size, 3);
    EXPECT_EQ(b.fileId, 0);
    EXPECT_EQ(f.pm.plugins[0].category, 0);
    EXPECT_TRUE(f.pm.plugins[0].enabled);
    EXPECT_EQ(f.pm.plugins[2].fileName, "Upper.DLL");
    EXPECT_EQ(f.pm.plugins[2].fileId, 7);
    EXPECT_EQ(f.pm.plugins[3].category, 2);
    EXPECT_EQ(f.pm.plugins[4].category, 3);
    EXPECT_EQ(f.pm.plugins[4].path, f.game / "scripts/Upper.dll");

    // Cancelled before the listing: no text; no game folder: its text.
    f.steps.clear();
    f.cancel = true;
    // The list still holds five plugins from the first scan, and a cancelled scan has to empty it.
    f.pm.scan(f.progress(), f.cancel);
    EXPECT_TRUE(f.steps.empty());
    EXPECT_TRUE(f.pm.plugins.empty());
    f.cancel = false;
    f.pm.gameDir = f.dir / "missing";
    f.pm.scan(f.progress(), f.cancel);
    EXPECT_EQ(f.steps, (std::vector<Step>{{0, 0, "The game folder was not found"}}));
}

TEST(PluginManager, IniBytesAndReading) {
    Folder f;
    // Given out of order on purpose: the map sorts by name, so Alpha is written before Zed.
    f.pm.pluginIds = {{"Zed", 3}, {"Alpha", -2}};
    ASSERT_TRUE(f.pm.saveConfig());
    EXPECT_EQ(readAll(f.pm.configFile), "[API]\r\nKey=\r\n\r\n[PluginIds]\r\nAlpha=-2\r\nZed=3\r\n");
    platform::FileStatus st;
    ASSERT_EQ(platform::statPath(f.pm.configFile, st), 0);
    if (testsupport::kPosixFiles) {
        EXPECT_EQ(st.permissions & 0777, 0600u);  // the owner's alone
    }

    // One line for each reading rule. Blanks and carriage returns at a value's end go, but the
    // blank before "=" stays in the name. A "#" makes a comment only as the first character.
    // "-9tail" reads as -9. 2147483648 is one above the largest 32-bit value and is dropped, while
    // -2147483648 just fits. Entries before a section or in an unknown one are ignored.
    f.dir.write("vintrel_config.ini",
                "Stray=1\n"
                "[API]\r\n"
                "Key=typed by hand  \r\r\n"
                "[PluginIds]\n"
                "MyPlugin = 12\n"
                "# Comment=1\n"
                " #Indented=4\n"
                "Spaces=  -9tail\n"
                "Big=2147483648\n"
                "Small=-2147483648\n"
                "Word=abc\n"
                "NoEquals\n"
                "[Other]\n"
                "Other=5\n");
    PluginManager pm;
    pm.configFile = f.pm.configFile;
    // Loading adds to the ids already held and does not clear them, so this one has to be there
    // afterwards.
    pm.pluginIds["Kept"] = 1;
    pm.loadConfig();
    EXPECT_EQ(pm.apiKey, "typed by hand");
    // The smallest value is written as a subtraction because 2147483648 on its own does not fit a
    // 32-bit int.
    const std::map<std::string, std::int32_t> ids = {
        {"Kept", 1}, {"MyPlugin ", 12}, {" #Indented", 4}, {"Spaces", -9}, {"Small", -2147483647 - 1}};
    EXPECT_EQ(pm.pluginIds, ids);

    // Saving protects the typed key and drops comments and other sections.
    ASSERT_TRUE(pm.setApiKey("s3cret key"));
    // setApiKey saves by itself; no call to saveConfig comes between it and this reading.
    const std::string text = readAll(pm.configFile);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("Other"), std::string::npos);
    EXPECT_NE(text.find(std::string("Key=") + kProtectedKeyMarker), std::string::npos);
    PluginManager again;
    again.configFile = pm.configFile;
    again.loadConfig();
    EXPECT_EQ(again.apiKey, "s3cret key");
    // Names with odd blanks, "MyPlugin " and " #Indented", survive being written and read again.
    EXPECT_EQ(again.pluginIds, ids);

    // A protected value that cannot be opened here is no key.
    testsupport::ScopedEnv other;
    other.dataFolderIn(f.dir / "other-user");
    PluginManager stranger;
    stranger.configFile = pm.configFile;
    // A key held from before has to be cleared by the load, not kept when the file's value cannot
    // be opened.
    stranger.apiKey = "held";
    stranger.loadConfig();
    EXPECT_EQ(stranger.apiKey, "");
}

TEST(PluginManager, KeyThatCannotBeProtectedIsNotWritten) {
    Folder f;
    // This manager never loads the file, so it does not know Old=1. The refused save must leave
    // the entry alone; the later successful one writes the manager's own empty list, and Old is
    // gone.
    f.dir.write("vintrel_config.ini", "[API]\r\nKey=\r\n\r\n[PluginIds]\r\nOld=1\r\n");
    const std::string before = readAll(f.pm.configFile);
    // The data folder (where the user's protection key lives) cannot be made.
    f.dir.write("blocked", "a file where the data folder should be");
    f.env.dataFolderIn(f.dir / "blocked/data");
    EXPECT_FALSE(f.pm.setApiKey("never in the clear"));
    EXPECT_EQ(readAll(f.pm.configFile), before);
    // An empty key needs no protection.
    EXPECT_TRUE(f.pm.setApiKey(""));
    EXPECT_EQ(readAll(f.pm.configFile), "[API]\r\nKey=\r\n\r\n[PluginIds]\r\n");
}

// Below the system's program folders (where a program cannot write beside
// itself) the ini lies in the data folder, elsewhere beside the program.
TEST(PluginManager, WhereTheIniLies) {
    testsupport::ScopedEnv env;
#ifdef _WIN32
    const fs::path data = "C:\\Users\\u\\AppData\\Local\\vintrel";
    env.set("ProgramFiles", "C:\\Program Files");
    env.set("ProgramFiles(x86)", "C:\\Program Files (x86)\\");
    env.set("ProgramW6432", "D:\\" + std::string(258, 'p'));  // 261 characters: not taken
    // nullptr stands for the data folder. Letter case and the kind of slash do not matter, ".." is
    // resolved before the comparison, and whole folder names are compared, so "Program Files
    // Tools" is not below "Program Files". A program lying directly in Program Files, without a
    // folder of its own, keeps its ini beside it.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Program Files\\Vintrel\\vintrel.exe", nullptr},
        {"c:/program files/Vintrel/bin/vintrel.exe", nullptr},
        {"C:\\Program Files (x86)\\Vintrel\\vintrel.exe", nullptr},
        {"C:\\Program Files\\..\\Games\\Vintrel\\vintrel.exe", "C:\\Games\\Vintrel\\vintrel_config.ini"},
        {"C:\\Program Files Tools\\vintrel.exe", "C:\\Program Files Tools\\vintrel_config.ini"},
        {"C:\\Program Files\\vintrel.exe", "C:\\Program Files\\vintrel_config.ini"},
        {"D:\\Apps\\Vintrel\\vintrel.exe", "D:\\Apps\\Vintrel\\vintrel_config.ini"},
    };
#else
    const fs::path data = "/home/u/.local/share/vintrel";
    // nullptr stands for the data folder. "/usr/.." is resolved first and so leads out of /usr,
    // and /usrlocal merely begins with the same letters.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/vintrel", nullptr},
        {"/opt/Vintrel/bin/vintrel", nullptr},
        {"/usr/../home/u/vintrel", "/home/u/vintrel_config.ini"},
        {"/home/u/apps/vintrel/vintrel", "/home/u/apps/vintrel/vintrel_config.ini"},
        {"/usrlocal/vintrel", "/usrlocal/vintrel_config.ini"},
    };
#endif
    for (const auto& [program, ini] : cases)
        EXPECT_EQ(PluginManager::configPathFor(program, data), ini ? fs::path(ini) : data / "vintrel_config.ini")
            << program;
    // Only the name is checked, since the folder depends on where the test program itself lies.
    EXPECT_EQ(PluginManager::configPath().filename(), "vintrel_config.ini");
}
