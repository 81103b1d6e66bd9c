/*
 * Builds small folders on disk and checks how they are classified as game folders, which
 * executable is detected in them and how a file's version reads as text. The tables describe a
 * folder as a list of steps, functions that do nothing until they are handed the TempDir to build
 * in. A row's steps run in order in a folder of its own, and the functions under test are then
 * asked about its path. The folder kind and the detection are separate answers: PlayGTAV.exe with
 * x64 counts as a game folder, yet detectGame finds nothing there.
 */
#include "game/gamedir.h"

#include "support/links.h"
#include "support/pe_builder.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <functional>

namespace fs = std::filesystem;
using testsupport::TempDir;
using Version = std::array<std::uint16_t, 4>;

namespace {

using Step = std::function<void(const TempDir&)>;
// The step keeps the pointer, not the text, so name must outlive it, as a string literal does. The
// same holds for the other step makers.
Step file(const char* name) {
    return [=](const TempDir& d) { d.write(name, "x"); };
}
Step folder(const char* name) {
    return [=](const TempDir& d) { fs::create_directories(d / name); };
}
// The target is written first so that the link resolves, and in a subfolder so that only the link
// carries the name under test.
Step link(const char* name) {
    return [=](const TempDir& d) {
        d.write("elsewhere/real.exe", "x");
        EXPECT_TRUE(testsupport::makeLink(d / "elsewhere/real.exe", d / name));
    };
}
// Nothing creates "nowhere", so the link has no target.
Step brokenLink(const char* name) {
    return [=](const TempDir& d) { EXPECT_TRUE(testsupport::makeLink(d / "nowhere", d / name)); };
}
Step exe(const char* name, std::optional<Version> v) {
    return [=](const TempDir& d) { testsupport::writeVersionedExe(d / name, v); };
}

// Kind 2 needs an executable together with update or x64; GTA5_Enhanced.exe gives 3 with or
// without them. The kind alone does not settle isGameFolder: "Enhanced alone" is 3 and still
// false.
TEST(GameDirTest, FolderKindsTable) {
    const struct {
        const char* name;
        std::vector<Step> setup;
        std::int32_t kind;
        bool gameFolder;
    } rows[] = {
        {"empty folder", {}, 1, false},
        {"GTA5.exe and update", {file("GTA5.exe"), folder("update")}, 2, true},
        {"PlayGTAV.exe and x64", {file("PlayGTAV.exe"), folder("x64")}, 2, true},
        {"names in other case", {file("gta5.EXE"), folder("UPDATE")}, 2, true},
        {"GTA5.exe is a folder", {folder("GTA5.exe"), folder("update")}, 2, true},
        {"GTA5.exe without update or x64", {file("GTA5.exe")}, 1, false},
        {"update without an executable", {folder("update"), folder("x64")}, 1, false},
        {"Enhanced added", {file("GTA5.exe"), folder("update"), file("GTA5_Enhanced.exe")}, 3, true},
        {"Enhanced alone", {file("GTA5_Enhanced.exe")}, 3, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        for (const auto& step : row.setup) step(dir);
        EXPECT_EQ(gamedir::folderKind(dir.path()), row.kind);
        EXPECT_EQ(gamedir::isGameFolder(dir.path()), row.gameFolder);
    }
    // Kind 0 is for a path that is no folder: empty, missing or a plain file. An empty folder is
    // already 1.
    TempDir dir;
    EXPECT_EQ(gamedir::folderKind(""), 0);
    EXPECT_EQ(gamedir::folderKind(dir / "missing"), 0);
    EXPECT_EQ(gamedir::folderKind(dir.write("a-file", "x")), 0);
}

// Links in the folder: one to an executable counts, a broken one does not;
// a link to a game folder is followed.
TEST(GameDirTest, FolderKindsWithLinks) {
    const struct {
        const char* name;
        std::vector<Step> setup;
        std::int32_t kind;
        bool gameFolder;
    } rows[] = {
        {"broken link for GTA5.exe", {brokenLink("GTA5.exe"), folder("update")}, 1, false},
        {"link to an exe", {link("GTA5.exe"), folder("x64")}, 2, true},
        {"Enhanced broken link", {brokenLink("GTA5_Enhanced.exe"), file("GTA5.exe"), folder("update")}, 2, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        for (const auto& step : row.setup) step(dir);
        EXPECT_EQ(gamedir::folderKind(dir.path()), row.kind);
        EXPECT_EQ(gamedir::isGameFolder(dir.path()), row.gameFolder);
    }
    TempDir dir;
    fs::create_directories(dir / "game/update");
    dir.write("game/GTA5.exe", "x");
    ASSERT_TRUE(testsupport::makeLink(dir / "game", dir / "linked"));
    EXPECT_EQ(gamedir::folderKind(dir / "linked"), 2);
    // A link in place of GTA5.exe is found, but is no legacy executable.
    TempDir linked;
    link("GTA5.exe")(linked);
    folder("update")(linked);
    // The path reported is the link's own, not that of its target, which holds one byte and no
    // version to read.
    const GameInfo info = detectGame(linked.path());
    EXPECT_TRUE(info.found);
    EXPECT_FALSE(info.enhanced);
    EXPECT_EQ(info.exe, linked / "GTA5.exe");
    EXPECT_EQ(info.version, "");
    EXPECT_EQ(info.build, 0);
    EXPECT_FALSE(isLegacyGameExe(linked.path()));
}

TEST(GameDirTest, DetectGameTable) {
    const struct {
        const char* name;
        std::vector<Step> setup;
        bool found, enhanced;
        const char* exeName;
        const char* version;
        std::int32_t build;
        bool legacyExe;
    } rows[] = {
        {"Legacy 1.0.3095.0", {exe("GTA5.exe", Version{1, 0, 3095, 0}), folder("update")}, true, false, "GTA5.exe",
         "1.0.3095", 3095, true},
        {"version 1.0.0.0", {exe("GTA5.exe", Version{1, 0, 0, 0})}, true, false, "GTA5.exe", "1", 0, true},
        {"no version resource", {exe("GTA5.exe", std::nullopt)}, true, false, "GTA5.exe", "", 0, true},
        {"both executables", {exe("GTA5.exe", Version{1, 0, 3095, 0}), exe("GTA5_Enhanced.exe", Version{1, 0, 812, 8})},
         true, true, "GTA5_Enhanced.exe", "1.0.812.8", 812, false},
        {"PlayGTAV only", {file("PlayGTAV.exe"), folder("x64")}, false, false, "", "", 0, false},
        {"GTA5.exe is a folder", {folder("GTA5.exe"), folder("update")}, false, false, "", "", 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        for (const auto& step : row.setup) step(dir);
        const GameInfo info = detectGame(dir.path());
        EXPECT_EQ(info.found, row.found);
        EXPECT_EQ(info.enhanced, row.enhanced);
        // An empty exeName expects an empty path, so it must not be joined to the folder.
        EXPECT_EQ(info.exe, *row.exeName ? dir / row.exeName : fs::path());
        EXPECT_EQ(info.version, row.version);
        EXPECT_EQ(info.build, row.build);
        EXPECT_EQ(isLegacyGameExe(dir.path()), row.legacyExe);
    }
}

TEST(GameDirTest, FileVersionDropsTrailingZeroGroups) {
    const struct {
        Version v;
        const char* text;
    } rows[] = {
        {{1, 0, 3095, 0}, "1.0.3095"}, {{2, 0, 0, 0}, "2"},        {{1, 10, 0, 0}, "1.10"},
        {{1, 0, 100, 0}, "1.0.100"},   {{0, 0, 0, 0}, "0"},        {{3, 6, 0, 0}, "3.6"},
        {{65535, 65535, 65535, 65535}, "65535.65535.65535.65535"}, {{1, 0, 0, 10}, "1.0.0.10"},
    };
    // The rows share one folder and rewrite the same x.dll, so a version remembered by path alone
    // would fail from the second row on.
    TempDir dir;
    for (const auto& row : rows) {
        const auto path = testsupport::writeVersionedExe(dir / "x.dll", row.v);
        EXPECT_EQ(getFileVersion(path), row.text);
    }
    // No readable version gives empty text, distinct from the "0" of an all-zero version.
    EXPECT_EQ(getFileVersion(dir.write("text.dll", "not a PE file")), "");
    EXPECT_EQ(getFileVersion(dir / "missing.dll"), "");
}

}  // namespace
