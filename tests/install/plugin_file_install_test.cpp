// The install of a plugin file or an archive of plugins: which files of an
// archive are installed, the whole run on a small archive, its end in words,
// a cancel, and the extraction folder on every way out.
#include "install/plugin_file_install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <tuple>

#include "platform/userdirs.h"
#include "support/archives.h"
#include "support/game_fixture.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

void noProgress(std::uint64_t, std::uint64_t, const std::string&) {}

// Extraction folders of plugin installs in the work folder now.
int extractionFolders() {
    int n = 0;
    // With an error code given, a folder that cannot be opened yields the end iterator instead of
    // throwing, so a work folder that was not made yet counts as 0.
    std::error_code ec;
    // The work folder may hold other entries as well. rfind with start position 0 can match only
    // at the front of the name, so it works as a prefix test.
    for (const auto& entry : fs::directory_iterator(platform::workRootPath(), ec))
        if (entry.path().filename().string().rfind("vintrel_install_", 0) == 0) ++n;
    return n;
}

// A file that is missing or cannot be opened gives an empty string, so a comparison with the
// expected content fails instead of throwing.
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// A settings file goes along when its stem equals that of a chosen main file, letter case ignored:
// p.JSON follows P.dll, while Other.ini beside Plugin.dll is left out and counted as skipped. Two
// main files that differ only in case, Plugin.dll and plugin.DLL, refuse the whole archive, and
// the error names the second of them.
TEST(PluginInstallChoice, FilesOfTheChosenKind) {
    struct Case {
        std::vector<fs::path> files;
        const char* ext;
        // Compared as a list, so the order counts too: the chosen files keep the order they had in
        // the input.
        std::vector<std::string> selected;
        // Checked only in rows without an error; the number in a refused row has no effect on the
        // test.
        std::size_t skipped;
        const char* error;  // start of the error, "" none
    } cases[] = {
        {{"x/Plugin.dll", "x/Plugin.ini", "readme.txt"}, ".dll", {"x/Plugin.dll", "x/Plugin.ini"}, 1, ""},
        {{"a/Plugin.dll", "b/plugin.DLL"}, ".dll", {}, 0, "The archive has more than one file named plugin.DLL."},
        {{"Other.ini", "Plugin.dll"}, ".dll", {"Plugin.dll"}, 1, ""},
        {{"x.asi", "x.ini"}, ".asi", {"x.asi", "x.ini"}, 0, ""},
        {{"a.asi", "b.asi"}, ".dll", {}, 2, "The archive contains no plugin file of the chosen kind"},
        {{"P.dll", ".ini"}, ".dll", {"P.dll"}, 1, ""},             // ".ini" has no extension
        {{"P.dll", "p.JSON", "p.xml"}, ".dll", {"P.dll", "p.JSON", "p.xml"}, 0, ""},
    };
    for (const Case& c : cases) {
        const auto choice = installer::chooseInstallFiles(c.files, c.ext);
        std::vector<std::string> got;
        for (const fs::path& p : choice.selected) got.push_back(p.string());
        // Compared in the error rows too: a refusal has to leave the selection empty, so that a
        // caller cannot install half of an ambiguous archive.
        EXPECT_EQ(got, c.selected) << c.files.front();
        if (*c.error) {
            // Only the start is compared, because the message may go on after the expected words.
            EXPECT_EQ(choice.error.rfind(c.error, 0), 0u) << choice.error;
        } else {
            EXPECT_EQ(choice.error, "");
            EXPECT_EQ(choice.skipped, c.skipped) << c.files.front();
        }
    }
    // Both strings are reused from row to row, so splitName has to overwrite each of them. After
    // "x.dll:stream" has left ".dll" in ext, "noext" must set it back to "". The rows also show
    // the split at the last dot ("a.b.ini" gives "a.b" and ".ini") and that a colon and what
    // follows it are dropped.
    std::string stem, ext;
    for (const auto& [name, wantStem, wantExt] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{".ini", ".ini", ""},
                                                                         {"..", "..", ""},
                                                                         {"a.b.ini", "a.b", ".ini"},
                                                                         {"x.dll:stream", "x", ".dll"},
                                                                         {"noext", "noext", ""}}) {
        installer::splitName(name, stem, ext);
        EXPECT_EQ(stem, wantStem) << name;
        EXPECT_EQ(ext, wantExt) << name;
    }
}

// The work folder lies in the user's cache folder, which other test programs
// running at the same time share: the test uses a cache folder of its own.
TEST(PluginFileInstall, AnArchiveInstallsThePluginAndItsSettingsAndTwoOfOneNameNothing) {
    // Declared before env, so it is destroyed after it: the environment is done with the cache
    // folder before that folder goes away.
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.workFoldersIn(dir / "cache");
    const fs::path game = dir / "game";
    testsupport::makeGameFolder(game, {});
    const fs::path zip = dir / "MyPlugin.zip";
    ASSERT_TRUE(testsupport::writeZip(zip, {{"MyPlugin/Plugin.dll", "plugin"},
                                            {"MyPlugin/Plugin.ini", "settings"},
                                            {"readme.txt", "read me"}}));
    installer::PluginFileInstall input;
    input.file = zip;
    input.folder = "plugins";
    input.type = InstallType::ragePlugin;
    input.mainExtension = ".dll";
    input.gameDir = game;
    input.snapshotDir = dir / "snapshots";
    // Filled by the callback while the install runs. It is the one way to learn the folder's name,
    // which is needed afterwards to see that the folder is gone.
    fs::path extracted;
    // Passed in the place of the cancel flag. Being const and false, it rules out a cancel in this
    // test.
    const std::atomic<bool> running{false};
    const auto done = installer::installPluginFile(input, noProgress, running,
                                                   [&extracted](const fs::path& folder) { extracted = folder; });
    EXPECT_TRUE(done.ok) << done.message;
    EXPECT_EQ(done.message, "");
    // Plugin.dll and Plugin.ini make 2; readme.txt is the 1 skipped. The folder MyPlugin/ inside
    // the archive is dropped, so both files land directly in plugins.
    EXPECT_EQ(done.files, 2u);
    EXPECT_EQ(done.skipped, 1u);
    std::ifstream dll(game / "plugins/Plugin.dll"), ini(game / "plugins/Plugin.ini");
    std::string a, b;
    std::getline(dll, a);
    std::getline(ini, b);
    EXPECT_EQ(a, "plugin");
    EXPECT_EQ(b, "settings");
    EXPECT_FALSE(fs::exists(game / "plugins/readme.txt"));
    // Without this check the next one would also pass if the callback had never been called, since
    // an empty path does not exist either.
    EXPECT_FALSE(extracted.empty());
    EXPECT_FALSE(fs::exists(extracted));

    // The two files lie in different folders of the archive but would land in one target folder,
    // where their names differ only in case. The rest of the input stays as it was, so the refusal
    // comes from the archive alone.
    const fs::path twice = dir / "Twice.zip";
    ASSERT_TRUE(testsupport::writeZip(twice, {{"a/Other.dll", "1"}, {"b/other.DLL", "2"}}));
    input.file = twice;
    const auto refused = installer::installPluginFile(input, noProgress, running);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message.rfind("The archive has more than one file named other.DLL.", 0), 0u) << refused.message;
    EXPECT_FALSE(fs::exists(game / "plugins/Other.dll"));
}

// What the Plugins view's Install from file shows at the end: the files
// installed, the archive's others left out, a refusal, a cancel.
TEST(PluginFileInstall, TheRunEndsInWordsAndACancelWritesNothing) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.workFoldersIn(dir / "cache");
    const fs::path game = dir / "game";
    testsupport::makeGameFolder(game, {});
    ASSERT_TRUE(testsupport::writeZip(dir / "MyPlugin.zip", {{"MyPlugin/Plugin.dll", "plugin"},
                                                             {"MyPlugin/Plugin.ini", "settings"},
                                                             {"readme.txt", "read me"}}));
    ASSERT_TRUE(testsupport::writeZip(dir / "Twice.zip", {{"a/Other.dll", "1"}, {"b/other.DLL", "2"}}));
    ASSERT_TRUE(testsupport::writeZip(dir / "Late.zip", {{"Late.dll", "late"}}));
    {
        // Each stream is a temporary that is flushed and closed at the end of its statement, so
        // the files are complete before an install reads them.
        std::ofstream(dir / "Early.dll") << "early";
        std::ofstream(dir / "Single.asi") << "single";
    }
    // The value before raises the flag ahead of the call, and afterUnpacking raises it inside the
    // callback that receives the extraction folder. The two cancels thus meet the run at different
    // stages.
    enum class Cancel { never, before, afterUnpacking };
    struct Case {
        const char* file;
        const char* folder;
        const char* extension;
        Cancel cancel;
        bool ok, cancelled;
        const char* text;                 // the start of the end's text
        std::vector<const char*> present;  // files in the game folder afterwards
        std::vector<const char*> absent;
    } cases[] = {
        {"MyPlugin.zip", "plugins", ".dll", Cancel::never, true, false,
         "Installation complete (2 files). 1 other file(s) in the archive were not installed.",
         {"plugins/Plugin.dll", "plugins/Plugin.ini"}, {"plugins/readme.txt"}},
        {"Single.asi", "", ".asi", Cancel::never, true, false, "Installation complete (1 files).", {"Single.asi"}, {}},
        {"Twice.zip", "plugins", ".dll", Cancel::never, false, false,
         "The archive has more than one file named other.DLL.", {}, {"plugins/Other.dll", "plugins/other.DLL"}},
        {"Early.dll", "plugins", ".dll", Cancel::before, false, true, "Cancelled.", {}, {"plugins/Early.dll"}},
        {"Late.zip", "plugins", ".dll", Cancel::afterUnpacking, false, true, "Cancelled.", {}, {"plugins/Late.dll"}},
    };
    // Taken once for all cases: success, refusal and cancel each have to bring the count back to
    // this number, so a folder left by one case also fails those after it.
    const int before = extractionFolders();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        installer::PluginFileInstall input;
        input.file = dir / c.file;
        input.folder = c.folder;
        input.type = InstallType::ragePlugin;
        input.mainExtension = c.extension;
        input.gameDir = game;
        input.snapshotDir = dir / "snapshots";
        // Made anew for each case, so a cancel raised in one does not leak into the next.
        std::atomic<bool> cancel{c.cancel == Cancel::before};
        std::vector<std::string> steps;
        const auto end = installer::runPluginInstall(
            input, [&steps](std::uint64_t, std::uint64_t, const std::string& t) { steps.push_back(t); }, cancel,
            [&cancel, &c](const fs::path&) {
                if (c.cancel == Cancel::afterUnpacking) cancel = true;
            });
        EXPECT_EQ(end.ok, c.ok) << end.text;
        EXPECT_EQ(end.cancelled, c.cancelled) << end.text;
        EXPECT_EQ(end.text.rfind(c.text, 0), 0u) << end.text;
        for (const char* file : c.present) EXPECT_TRUE(fs::exists(game / file)) << file;
        for (const char* file : c.absent) EXPECT_FALSE(fs::exists(game / file)) << file;
        // A cancelled install never reached its writing step.
        if (c.cancelled)
            EXPECT_EQ(std::count(steps.begin(), steps.end(), "Installing..."), 0);
        EXPECT_EQ(extractionFolders(), before);
    }
    // Read after the last case: the refused and the cancelled installs into the same plugins
    // folder have left the files of the first case as they were.
    EXPECT_EQ(firstLine(game / "plugins/Plugin.dll"), "plugin");
    EXPECT_EQ(firstLine(game / "plugins/Plugin.ini"), "settings");
}

// The exception thrown in the callback has to reach the caller unchanged, and the extraction
// folder has to be removed on the way. The removal therefore cannot hang on a normal return.
TEST(PluginFileInstall, NoExtractionFolderIsLeftAfterAnException) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.workFoldersIn(dir / "cache");
    const fs::path zip = dir / "P.zip";
    ASSERT_TRUE(testsupport::writeZip(zip, {{"P.dll", "p"}}));
    installer::PluginFileInstall input;
    input.file = zip;
    input.folder = "plugins";
    input.type = InstallType::ragePlugin;
    input.mainExtension = ".dll";
    input.gameDir = dir / "game";
    const int before = extractionFolders();
    const std::atomic<bool> running{false};
    fs::path seen;
    EXPECT_THROW(installer::runPluginInstall(input, noProgress, running,
                                             [&seen](const fs::path& folder) {
                                                 // Stored before the throw, since the run returns
                                                 // nothing when it ends in an exception.
                                                 seen = folder;
                                                 throw std::runtime_error("injected");
                                             }),
                 std::runtime_error);
    // It lay in the private work folder under a name of its own, and is gone.
    EXPECT_EQ(seen.parent_path(), platform::workRootPath());
    // The parent folder compared above already shows that the path was filled in, so this cannot
    // pass on an empty path.
    EXPECT_FALSE(fs::exists(seen));
    EXPECT_EQ(extractionFolders(), before);
}

}  // namespace
