/*
 * Pins down which path texts are accepted and how links on disk are found. The first four tests
 * compare fixed texts with expected answers and set up no files. The last two build real folders
 * and symbolic links in a temporary directory and pass one `where` variable through their calls,
 * which holds the link that was met once a call has returned true. So `where` is compared directly
 * after such a call, before the next one can overwrite it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "txn/path_policy.h"

namespace fs = std::filesystem;

// A text with n slashes gives n + 1 pieces: "a//b" has two slashes and gives "a", "" and "b". Even
// the empty text gives one empty piece, not an empty list.
TEST(PathPolicy, SplitKeepsEveryPiece) {
    using V = std::vector<std::string>;
    EXPECT_EQ(splitPathComponents(""), V{""});
    EXPECT_EQ(splitPathComponents("a"), V{"a"});
    // Lists of two or more pieces need the extra parentheses, because the macro would otherwise
    // take the comma inside the braces as the end of an argument.
    EXPECT_EQ(splitPathComponents("a/"), (V{"a", ""}));
    EXPECT_EQ(splitPathComponents("a//b"), (V{"a", "", "b"}));
    EXPECT_EQ(splitPathComponents("/x"), (V{"", "x"}));
    EXPECT_EQ(splitPathComponents("scripts/My Mod.dll"), (V{"scripts", "My Mod.dll"}));
}

TEST(PathPolicy, ReservedDeviceNames) {
    struct Row {
        const char* name;
        bool reserved;
    };
    // What counts is the part before the first dot, with letter case and trailing spaces ignored:
    // "Aux.tar.gz" is judged as "aux" and "con .txt" as "con". "com" and "lpt" need exactly one
    // digit after them, 0 included, so "com10" and "comx" are free. ".con" has nothing before its
    // dot and is free too.
    const Row rows[] = {
        {"con", true},       {"CON", true},     {"nul.txt", true}, {"Aux.tar.gz", true}, {"prn", true},
        {"com1.log", true},  {"COM0", true},    {"lpt0", true},    {"LPT9.x", true},    {"con .txt", true},
        {"nul  ", true},     {"console", false}, {"com10", false}, {"com", false},      {"lpt", false},
        {"comx", false},     {"xcon", false},   {"", false},       {".con", false},     {"co n", false},
    };
    for (const auto& row : rows) EXPECT_EQ(isReservedDeviceName(row.name), row.reserved) << row.name;
}

TEST(PathPolicy, SafeRelativePaths) {
    struct Row {
        std::string path;
        bool safe;
    };
    // The length limit lies between 240 and 241 bytes. ".vintrel" is refused as the first element
    // in any letter case, but is allowed deeper down. Literals such as "a\x01" "b" are split
    // because a hex escape takes every hex digit that follows: unsplit, the "b" would become part
    // of the escape.
    const std::vector<Row> rows = {
        {"scripts/MyMod.dll", true},
        {"ScriptHookV.dll", true},
        {std::string(240, 'a'), true},
        {std::string(241, 'a'), false},
        {"", false},
        {"/scripts/a.dll", false},
        {"scripts\\a.dll", false},
        {"c:a.dll", false},
        {"scripts//a.dll", false},
        {"scripts/", false},
        {"./a.dll", false},
        {"scripts/../a.dll", false},
        {"scripts./a.dll", false},
        {"scripts /a.dll", false},
        {"a.dll.", false},
        {"nul.txt", false},
        {"plugins/COM1.ini", false},
        {"LPT0", false},
        {"CON .log", false},
        {"a\x01" "b", false},
        {"a\"b", false},
        {"a*b", false},
        {"a<b", false},
        {"a>b", false},
        {"a?b", false},
        {"a|b", false},
        {"a\x7f" "b", true},
        {"mods_extra/caf\xc3\xa9.txt", true},
        {".vintrel/x", false},
        {".VINTREL/journal/a.json", false},
        {".vintrel", false},
        {"scripts/.vintrel/x", true},
        {".vintrelx/a", true},
        // A broken UTF-8 sequence passes the byte rules but names no file we could write.
        {"scripts/\xff\xfe.dll", false},
        {"scripts/\xc3", false},
    };
    for (const auto& row : rows) EXPECT_EQ(isSafeRelativePath(row.path), row.safe) << row.path;
}

TEST(PathPolicy, GameOwnFiles) {
    struct Row {
        const char* path;
        bool own;
    };
    // Folder names such as "mods" count only as the whole first element, so "modsx/a" and
    // "scripts/mods/a" are not matched. File names such as "GTA5.exe" count only at the top, while
    // the ".rpf" ending counts at any depth. Letter case never matters in these rows.
    const Row rows[] = {
        {"MODS/update/x64/dlcpacks/a/dlc.rpf", true},
        {"mods/anything.txt", true},
        {"x64/readme.txt", true},
        {"Update/update.rpf", true},
        {"Redistributables/x.exe", true},
        {"installers/a", true},
        {"GTA5.exe", true},
        {"gta5.EXE", true},
        {"PlayGTAV.exe", true},
        {"title.rgl", true},
        {"commandline.txt", true},
        {"scripts/GTA5.exe", false},
        {"scripts/x.RPF", true},
        {"a.rpf", true},
        {"ScriptHookV.dll", false},
        {"dinput8.dll", false},
        {"modsx/a", false},
        {"scripts/mods/a", false},
        {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(isGameOwnFile(row.path), row.own) << row.path;
}

TEST(PathPolicy, LinkOnTheWayFindsTheNearestLink) {
    testsupport::TempDir tmp;
    fs::create_directories(tmp / "real/game/sub");
    fs::create_directory_symlink(tmp / "real", tmp / "via");
    fs::path where;

    // The call gets no folder to stop at, so this also relies on the temporary directory not lying
    // below a link itself.
    EXPECT_FALSE(fix::linkOnTheWay(tmp / "real/game/sub", where));
    // A folder above the path is a link.
    EXPECT_TRUE(fix::linkOnTheWay(tmp / "via/game", where));
    EXPECT_EQ(where, tmp / "via");
    // The path itself is a link (a junction to the game folder, say).
    fs::create_directory_symlink(tmp / "real/game", tmp / "junction");
    EXPECT_TRUE(fix::linkOnTheWay(tmp / "junction", where));
    EXPECT_EQ(where, tmp / "junction");
    // Missing elements are passed over; the link above them is still found.
    EXPECT_TRUE(fix::linkOnTheWay(tmp / "via/missing/deeper", where));
    // `where` still held the junction from the call before, so this also shows that it is set
    // anew.
    EXPECT_EQ(where, tmp / "via");
    // ".." is taken lexically, before anything is read.
    EXPECT_FALSE(fix::linkOnTheWay(tmp / "via/../real/game", where));
}

TEST(PathPolicy, CheckPathTypesWalksBelowTheGameFolder) {
    testsupport::TempDir tmp;
    fs::create_directories(tmp / "outside");
    fs::create_directories(tmp / "game/scripts");
    tmp.write("game/scripts/a.dll", "x");
    fs::create_directory_symlink(tmp / "outside", tmp / "game/plugins");
    fs::create_symlink(tmp / "outside", tmp / "game/scripts/link.dll");
    fs::path where;

    EXPECT_FALSE(fix::checkPathTypes(tmp / "game", "scripts/a.dll", where));
    // "scripts/new" does not exist yet. That is no error: nothing below a missing folder can be a
    // link, so a path for a new file gets through.
    EXPECT_FALSE(fix::checkPathTypes(tmp / "game", "scripts/new/b.dll", where));
    EXPECT_TRUE(fix::checkPathTypes(tmp / "game", "plugins/x.dll", where));
    EXPECT_EQ(where, tmp / "game/plugins");
    // The target itself counts.
    EXPECT_TRUE(fix::checkPathTypes(tmp / "game", "scripts/link.dll", where));
    EXPECT_EQ(where, tmp / "game/scripts/link.dll");
    // A missing element before the link ends the walk.
    EXPECT_FALSE(fix::checkPathTypes(tmp / "game", "missing/plugins/x.dll", where));
    // The game folder itself is not tested here.
    fs::create_directory_symlink(tmp / "game", tmp / "gamelink");
    EXPECT_FALSE(fix::checkPathTypes(tmp / "gamelink", "scripts/a.dll", where));
}
