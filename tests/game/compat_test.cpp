/*
 * Checks the game compatibility code from its smallest parts up to whole runs: findings and their
 * repairs, reading compat.json, comparing versions, then the full list of checks on made-up game
 * folders. In the table-driven part, a Row builds a folder, fills a registry and may supply a
 * compat.json; the fixture turns that into arguments for compat::runAll, and the ids and
 * severities that come back are compared in order. On Linux the registry part goes through the
 * global registryText, which dword appends to and steamLibraryFor writes out as the prefix's
 * system.reg, so it must be cleared first, then filled, then written. The last tests call
 * compat::checkRuntimes alone, with separate cases for Windows and for Wine and Proton prefixes.
 */
#include "game/compat.h"
#include "game/compat_table.h"
#include "game/finding.h"
#include "foundation/translations.h"
#include "platform/registry.h"
#include "platform/wine_prefixes.h"

#include "support/test_registry.h"
#include "support/pe_builder.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include <wx/translation.h>

namespace fs = std::filesystem;
using testsupport::TempDir;
using Version = std::array<std::uint16_t, 4>;

namespace {

// A repair counts as known only as a pair of kind and argument. "plugins.move" is refused under
// kind 2 and accepted under kind 1, while "corvane" is accepted under kind 2 and "openiv" is not.
// Checking the argument without its kind would break these expectations.
TEST(FindingTest, MadeWithoutRepairAndOnlyKnownRepairsCount) {
    Finding f = makeFinding(2, L"Game", L"Title", L"Detail");
    EXPECT_EQ(f.severity, 2);
    EXPECT_TRUE(f.helpUrl.empty());
    EXPECT_TRUE(f.id.empty());
    EXPECT_EQ(f.repairKind, 0);
    EXPECT_FALSE(hasKnownRepair(f));
    f.repairKind = 2;
    f.repairArg = "plugins.move";
    EXPECT_FALSE(hasKnownRepair(f));
    f.repairArg = "corvane";
    EXPECT_TRUE(hasKnownRepair(f));
    f.repairArg = "openiv";
    EXPECT_FALSE(hasKnownRepair(f));
    f.repairKind = 1;
    f.repairArg = "plugins.move";
    EXPECT_TRUE(hasKnownRepair(f));
    std::vector<Finding> list;
    appendFinding(list, f);
    appendFinding(list, makeFinding(0, L"A", L"B", L"", "https://x"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].helpUrl, "https://x");
}

TEST(CompatTableTest, LoadTable) {
    TempDir dir;
    const auto write = [&](const std::string& text) { return dir.write("compat.json", text); };
    const fs::path path = write(R"({"builds": {"3095": {"scripthookv_min": "1.0.3095.0"}}})");
    // Build 0 finds nothing even in a valid table. Callers with an exe whose version cannot be
    // read therefore get an empty result and not some other build's minimums.
    EXPECT_FALSE(loadCompatTable(path, 0).found);
    CompatTable t = loadCompatTable(path, 3095);
    EXPECT_TRUE(t.found);
    EXPECT_EQ(t.scripthookvMin, "1.0.3095.0");
    EXPECT_TRUE(t.rphMin.empty() && t.corvaneMin.empty());
    EXPECT_FALSE(t.corvaneDocumented || t.scriptHookVDocumented);
    // The file is sound here, but it has no entry for 3100. A missing build gives the same found
    // == false as a damaged file.
    EXPECT_FALSE(loadCompatTable(path, 3100).found);
    // One wrongly typed value makes the whole table unusable, and so does anything after the
    // closing brace, be it a note or a second object. The exception is a "basis" that is not an
    // object: it is ignored and the build is still found. Inside a "basis" object a number in
    // place of text is an error again.
    const struct {
        const char* text;
        bool found;
    } rows[] = {
        {R"({"builds": {"3095": 5}})", false},
        {R"({"builds": {"3095": []}})", false},
        {R"({"builds": {"3095": {"rph_min": 1}}})", false},
        {R"({"builds": []})", false},
        {R"([1])", false},
        {R"({"builds": {"3095": {}}} // note)", false},
        {R"({"builds": {"3095": {}}} {"builds": {}})", false},
        {R"({"builds": {"3095": {}}, "basis": 7})", true},
        {R"({"builds": {"3095": {}}, "basis": {"corvane_min": 7}})", false},
        {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(loadCompatTable(write(row.text), 3095).found, row.found) << row.text;
    // The word is matched with its exact letter case, so "Documented" leaves the flag false while
    // "documented" sets it. The flag matters later: it decides between a severity 3 and a severity
    // 2 finding.
    t = loadCompatTable(write(R"({"builds": {"3095": {}}, "basis": {"corvane_min": "Documented", "scripthookv_min": "documented"}})"), 3095);
    EXPECT_FALSE(t.corvaneDocumented);
    EXPECT_TRUE(t.scriptHookVDocumented);
    EXPECT_FALSE(loadCompatTable(dir / "missing.json", 3095).found);
    // The shipped table reads.
    EXPECT_TRUE(loadCompatTable(fs::path(VINTREL_SOURCE_DIR) / "data/compat.json", 3095).found);
}

TEST(CompatTableTest, VersionHelpers) {
    EXPECT_EQ(compareVersions("1.0.3095.0", "1.0.3095"), 0);
    EXPECT_EQ(compareVersions("0.4.9032.18123", "0.4.9100"), -1);
    EXPECT_EQ(compareVersions("", "0"), 0);
    EXPECT_EQ(compareVersions("1..2", "1.0.2"), 0);
    EXPECT_EQ(compareVersions("2", "1.99"), 1);
    // Each part gives the number it starts with: "3095a" gives 3095 and " 7" gives 7. A part
    // without a number gives 0, and so does one too large for 32 bits, which is neither wrapped
    // nor cut to the maximum.
    EXPECT_EQ(splitVersionNumbers("3095a. 7.-2.beta.99999999999"), (std::vector<std::int32_t>{3095, 7, -2, 0, 0}));
    EXPECT_TRUE(splitVersionNumbers("").empty());
    // An empty part at the end is dropped, whereas the empty part in the middle of "1..2" above
    // counts as 0.
    EXPECT_EQ(splitVersionNumbers("1."), (std::vector<std::int32_t>{1}));
    EXPECT_TRUE(isOlderThan("0.4.9032", "0.4.9100"));
    EXPECT_FALSE(isOlderThan("1", "2"));
    EXPECT_FALSE(isOlderThan("1.0.999.0", "1.0.1000"));
    EXPECT_FALSE(isOlderThan("", "1.0.1000"));
    EXPECT_FALSE(isOlderThan("0.4.9100", "0.4.9100"));
}

// One row of the checks: a folder, registry values, an optional compat.json,
// and the ids and severities expected in order.
struct Row {
    const char* name;
    std::function<void(const TempDir&)> folder;
    // May be null. Then no values are written, and the expected lines hold dotnet.missing and
    // vcredist.missing.
    std::function<void()> registry;
    const char* compatJson;  // null: none
    // Compared as a whole list, so an extra, missing or reordered finding fails the row. A new
    // check in compat::runAll has to be added here at the place where it reports.
    std::vector<std::pair<std::string, int>> expected;
};

// Without a version the file still exists, but its version cannot be read. The checks then treat
// the program as installed with an unknown version, or the game as build 0.
void exe(const TempDir& d, const std::string& rel, std::optional<Version> v) { testsupport::writeVersionedExe(d / rel, v); }

// The machine registry of the game's Proton prefix that a row writes; on
// Windows the values go into the system's (the test's own) registry.
std::string registryText;

// Both branches store the same value, so a row can be written once for both systems. The assertion
// needs a function that returns void, and when it fails it leaves only this helper, not the test
// that called it.
void dword(const char* key, const char* name, std::uint32_t value) {
    if (platform::windowsProgramsRunNatively()) {
        platform::RegistryValue v;
        v.type = platform::RegistryType::dword;
        v.number = value;
        ASSERT_FALSE(platform::writeRegistryValue(platform::RegistryRoot::localMachine, key, name, v)) << key;
        return;
    }
    // Key names in system.reg have their backslashes doubled, so the key is escaped character by
    // character. The number is written as eight hexadecimal digits: 528040 becomes dword:00080ea8.
    std::string escaped;
    for (const char* c = key; *c; ++c) escaped += *c == '\\' ? std::string("\\\\") : std::string(1, *c);
    char number[16];
    std::snprintf(number, sizeof number, "%08x", value);
    registryText += "[" + escaped + "] 1700000000\n\"" + name + "\"=dword:" + number + "\n\n";
}

// A Steam library whose game folder is the test's folder, with the game's Proton prefix.
fs::path steamLibraryFor(const TempDir& root, const TempDir& game) {
    // The parent folder must exist before the link can be made in it. The link lets the test's
    // folder appear under steamapps/common without copying files, and the row may already have
    // filled that folder.
    fs::create_directories(root / "lib/steamapps/common");
    fs::create_directory_symlink(game.path(), root / "lib/steamapps/common/Grand Theft Auto V");
    // Takes registryText as it stands at this moment, so values added afterwards would not reach
    // the file. With no values the file holds only its header, which is a readable registry where
    // both runtimes are missing, not one that could not be checked.
    root.write("lib/steamapps/compatdata/271590/pfx/system.reg", "WINE REGISTRY Version 2\n\n#arch=win64\n\n" + registryText);
    fs::create_directories(root / "lib/steamapps/compatdata/271590/pfx/drive_c");
    // Returns the path through the link, not the link's target. Only this path shows the library
    // around the game; the target lies in no library, and the runtimes would come out as
    // unchecked.
    return root / "lib/steamapps/common/Grand Theft Auto V";
}

// 528040 is the lowest Release value that passes; a row below uses 528039 and expects
// dotnet.missing.
void runtimesInstalled() {
    dword("SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", "Release", 528040);
    dword("SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", "Installed", 1);
}

class CompatChecks : public ::testing::Test {
protected:
    // The game in a Steam library with its Proton prefix; on Windows, where
    // the game runs on the system itself, the folder as it is.
    std::vector<Finding> run(const Row& row) {
        testsupport::ScopedEnv env;
        TempDir root;
        env.userFoldersIn(root.path());
        testsupport::ScopedRegistry registry;
        EXPECT_TRUE(registry.ready());
        TempDir game;
        row.folder(game);
        // The text is global and outlives a row. Without this a row with no registry values would
        // inherit the runtimes of an earlier one and report them as installed.
        registryText.clear();
        // Has to run before steamLibraryFor below, which writes the collected values to disk.
        if (row.registry) row.registry();
        const fs::path folder =
            platform::windowsProgramsRunNatively() ? game.path() : steamLibraryFor(root, game);
        fs::path json = root / "compat.json";
        // With no text the file is not made, but its path is still passed on. For a game with a
        // known build that gives compat.missing, which differs from compat.build_unknown for a
        // table that lacks the build.
        if (row.compatJson) root.write("compat.json", row.compatJson);
        return compat::runAll({folder, json});
    }
};

// The two tables give the same minimums for ScriptHookV and Corvane and differ in "basis":
// documented minimums make an old version too_old with severity 3, undocumented ones maybe_old
// with severity 2. The second table also has no rph_min, so RAGEPluginHook 1.107 passes there but
// fails here against 1.108.
const char* kDocumented =
    R"({"basis": {"scripthookv_min": "documented", "corvane_min": "documented"},
        "builds": {"3095": {"scripthookv_min": "1.0.3095.0", "rph_min": "1.108", "corvane_min": "0.4.9100"}}})";
const char* kUndocumented =
    R"({"builds": {"3095": {"scripthookv_min": "1.0.3095.0", "corvane_min": "0.4.9100"}}})";

TEST_F(CompatChecks, IdsAndSeveritiesInOrder) {
    // The version is captured by value because the returned function is stored in a Row and runs
    // only later, when this call has ended. The update folder is made along with GTA5.exe, as in
    // all the rows that expect game.ok.
    const auto legacy = [](std::optional<Version> v) {
        return [v](const TempDir& d) {
            exe(d, "GTA5.exe", v);
            fs::create_directories(d / "update");
        };
    };
    // Runs base before more, so the second function can add to or change what the first one made.
    // Both are captured by copy, since the parameters are gone when the row is run.
    const auto with = [](std::function<void(const TempDir&)> base, std::function<void(const TempDir&)> more) {
        return [=](const TempDir& d) {
            base(d);
            more(d);
        };
    };
    // The third number is the build that is looked up in the table, so 1.0.3095.0 leads to the
    // entry "3095".
    const Version game3095{1, 0, 3095, 0};
    const Row rows[] = {
        {"empty folder", [](const TempDir&) {}, nullptr, nullptr,
         {{"game.missing", 3}, {"dotnet.missing", 3}, {"vcredist.missing", 3}}},
        {"Enhanced", [](const TempDir& d) { exe(d, "GTA5_Enhanced.exe", Version{1, 0, 812, 8}); }, runtimesInstalled,
         nullptr,
         {{"game.enhanced", 3}, {"scripthookv.not_installed", 1}, {"rph.missing", 3}, {"corvane.missing", 3},
          {"dotnet.ok", 0}, {"vcredist.ok", 0}}},
        {"no compat.json, old ScriptHookV",
         with(legacy(game3095), [](const TempDir& d) { exe(d, "ScriptHookV.dll", Version{1, 0, 2944, 0}); }),
         runtimesInstalled, nullptr,
         {{"game.ok", 0}, {"compat.missing", 1}, {"scripthookv.maybe_old", 2}, {"asi_loader.missing", 3},
          {"rph.missing", 3}, {"corvane.missing", 3}, {"dotnet.ok", 0}, {"vcredist.ok", 0}}},
        {"matching ScriptHookV, loader, BattlEye, build not in the table",
         with(legacy(game3095),
              [](const TempDir& d) {
                  // ScriptHookV has the game's own build number, so it is ok even though the table
                  // knows only build 3100. The row without a table has 2944 against 3095 and gets
                  // maybe_old.
                  exe(d, "ScriptHookV.dll", Version{1, 0, 3095, 0});
                  d.write("dinput8.dll", "x");
                  d.write("GTA5_BE.exe", "x");
              }),
         runtimesInstalled, R"({"builds": {"3100": {}}})",
         {{"game.ok", 0}, {"game.battleye", 1}, {"compat.build_unknown", 1}, {"scripthookv.ok", 0},
          {"asi_loader.ok", 0}, {"rph.missing", 3}, {"corvane.missing", 3}, {"dotnet.ok", 0}, {"vcredist.ok", 0}}},
        {"build 0: no compat line, ScriptHookV compared with nothing",
         with(legacy(std::nullopt), [](const TempDir& d) { exe(d, "ScriptHookV.dll", Version{1, 0, 3095, 0}); }),
         runtimesInstalled, nullptr,
         {{"game.ok", 0}, {"scripthookv.ok", 0}, {"asi_loader.missing", 3}, {"rph.missing", 3}, {"corvane.missing", 3},
          {"dotnet.ok", 0}, {"vcredist.ok", 0}}},
        {"documented minimums",
         with(legacy(game3095),
              [](const TempDir& d) {
                  exe(d, "ScriptHookV.dll", Version{1, 0, 3000, 0});
                  exe(d, "RAGEPluginHook.exe", Version{1, 107, 0, 0});
                  exe(d, "plugins/Corvane.dll", Version{0, 4, 9032, 18123});
                  d.write("dinput8.dll", "x");
              }),
         runtimesInstalled, kDocumented,
         {{"game.ok", 0}, {"scripthookv.too_old", 3}, {"asi_loader.ok", 0}, {"rph.too_old", 3}, {"corvane.too_old", 3},
          {"dotnet.ok", 0}, {"vcredist.ok", 0}}},
        {"undocumented minimums",
         with(legacy(game3095),
              [](const TempDir& d) {
                  // The same files as in the row before. Only the table differs, which shows that
                  // the severities come from "basis" and not from the versions.
                  exe(d, "ScriptHookV.dll", Version{1, 0, 3000, 0});
                  exe(d, "RAGEPluginHook.exe", Version{1, 107, 0, 0});
                  exe(d, "plugins/Corvane.dll", Version{0, 4, 9032, 18123});
                  d.write("dinput8.dll", "x");
              }),
         runtimesInstalled, kUndocumented,
         {{"game.ok", 0}, {"scripthookv.maybe_old", 2}, {"asi_loader.ok", 0}, {"rph.ok", 0}, {"corvane.maybe_old", 2},
          {"dotnet.ok", 0}, {"vcredist.ok", 0}}},
        {"Corvane 1.0 is never old; its plugins without it",
         with(legacy(game3095), [](const TempDir& d) { exe(d, "plugins/corvane.dll", Version{1, 0, 0, 0}); }),
         runtimesInstalled, kDocumented,
         {{"game.ok", 0}, {"scripthookv.not_installed", 1}, {"rph.missing", 3}, {"corvane.ok", 0}, {"dotnet.ok", 0},
          {"vcredist.ok", 0}}},
        {"only OpenIV.asi",
         with(legacy(game3095), [](const TempDir& d) { d.write("OpenIV.asi", "x"); }), runtimesInstalled, kDocumented,
         {{"game.ok", 0}, {"scripthookv.not_installed", 1}, {"asi_loader.missing", 3}, {"rph.missing", 3},
          {"corvane.missing", 3}, {"mods.missing", 1}, {"dotnet.ok", 0}, {"vcredist.ok", 0}}},
        {"scripts need ScriptHookV and ScriptHookVDotNet; mods without OpenIV.asi",
         with(legacy(game3095),
              [](const TempDir& d) {
                  // The extension is in capitals, so finding scripts must not depend on letter
                  // case. A script turns scripthookv.not_installed, severity 1, into
                  // scripthookv.missing, severity 3, and adds shvdn.missing.
                  d.write("scripts/a.DLL", "x");
                  d.write("plugins/Corvane/p.dll", "x");
                  // A mods folder without OpenIV.asi is an error of severity 3. The opposite case,
                  // OpenIV.asi without the folder, gives only mods.missing with severity 1 in an
                  // earlier row.
                  fs::create_directories(d / "mods");
              }),
         nullptr, kDocumented,
         {{"game.ok", 0}, {"scripthookv.missing", 3}, {"rph.missing", 3}, {"corvane.missing", 3},
          {"shvdn.missing", 3}, {"openiv.missing", 3}, {"dotnet.missing", 3}, {"vcredist.missing", 3}}},
        {".asi plugins want ScriptHookV; ScriptHookVDotNet incomplete",
         with(legacy(game3095),
              [](const TempDir& d) {
                  d.write("trainer.asi", "x");
                  // Here the .asi file stands alone and the result is shvdn.incomplete. The test
                  // of the texts puts ScriptHookVDotNet2.dll beside it and gets shvdn.ok.
                  d.write("ScriptHookVDotNet.asi", "x");
              }),
         [] {
             // One below the lowest accepted release, so .NET is present but too old and is
             // reported as missing. For Visual C++ the 64-bit key says 0 and the WOW6432Node key
             // says 1; one of the two being 1 is enough.
             dword("SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", "Release", 528039);
             dword("SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", "Installed", 0);
             dword("SOFTWARE\\WOW6432Node\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", "Installed", 1);
         },
         kDocumented,
         {{"game.ok", 0}, {"scripthookv.missing", 3}, {"asi_loader.missing", 3}, {"rph.missing", 3},
          {"corvane.missing", 3}, {"shvdn.incomplete", 3}, {"dotnet.missing", 3}, {"vcredist.ok", 0}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::pair<std::string, int>> got;
        for (const auto& f : run(row)) got.emplace_back(f.id, f.severity);
        // An EXPECT, so that a failing row does not stop the others; the trace above names the
        // row.
        EXPECT_EQ(got, row.expected);
    }
}

// Returns the first match, or null when there is none. The pointer leads into the caller's list,
// so the list must be kept in a variable for as long as the pointer is used.
const Finding* byId(const std::vector<Finding>& list, const std::string& id) {
    for (const auto& f : list)
        if (f.id == id) return &f;
    return nullptr;
}

TEST_F(CompatChecks, TextsHelpPagesAndRepairs) {
    Row row{"texts",
            [](const TempDir& d) {
                exe(d, "GTA5.exe", Version{1, 0, 3095, 0});
                fs::create_directories(d / "update");
                exe(d, "ScriptHookV.dll", Version{1, 0, 3000, 0});
                exe(d, "RAGEPluginHook.exe", std::nullopt);
                exe(d, "plugins/Corvane.dll", Version{0, 4, 9032, 0});
                d.write("ScriptHookVDotNet.asi", "x");
                d.write("ScriptHookVDotNet2.dll", "x");
            },
            nullptr, kUndocumented, {}};
    // The row's expected list is left empty because this test reads the findings itself. No
    // registry values are given either, which is what produces dotnet.missing at the end.
    const auto list = run(row);
    const Finding* game = byId(list, "game.ok");
    ASSERT_TRUE(game);
    EXPECT_EQ(game->title, L"GTA V Legacy");
    // The installed version is shown without its trailing zero: 1.0.3095.0 becomes 1.0.3095. The
    // minimum in the ScriptHookV text below keeps its zero, since it is quoted as compat.json has
    // it.
    EXPECT_EQ(game->detail, L"Version 1.0.3095");
    EXPECT_EQ(game->area, L"Game");
    const Finding* shv = byId(list, "scripthookv.maybe_old");
    ASSERT_TRUE(shv);
    EXPECT_EQ(shv->detail, L"Installed: 1.0.3000. The compatibility table lists 1.0.3095.0 for this game build. An "
                           L"older ScriptHookV may not work with it.");
    EXPECT_EQ(shv->helpUrl, compat::kScriptHookVPage);
    EXPECT_EQ(shv->repairKind, 2);
    EXPECT_EQ(shv->repairArg, "scripthookv");
    const Finding* rph = byId(list, "rph.ok");
    ASSERT_TRUE(rph);
    EXPECT_EQ(rph->detail, L"Version unknown");
    EXPECT_TRUE(rph->helpUrl.empty());
    EXPECT_EQ(rph->repairKind, 0);
    const Finding* corvane = byId(list, "corvane.maybe_old");
    ASSERT_TRUE(corvane);
    EXPECT_EQ(corvane->repairArg, "corvane");
    EXPECT_EQ(corvane->detail, L"Installed: 0.4.9032. The version history of Corvane lists 0.4.9100 for this game "
                               L"build. An older Corvane may not work with it.");
    const Finding* shvdn = byId(list, "shvdn.ok");
    ASSERT_TRUE(shvdn);
    // The space after "v2" is part of the expected text, so trimming it in the check would fail
    // here.
    EXPECT_EQ(shvdn->detail, L"v2 ");
    const Finding* dotnet = byId(list, "dotnet.missing");
    ASSERT_TRUE(dotnet);
    EXPECT_EQ(dotnet->area, L"System");
    EXPECT_EQ(dotnet->helpUrl, compat::kDotNetPage);
}

// With no readable version and no table, file times are all that is left to compare. A library a
// day older than the exe gives maybe_old, and one with exactly the same time gives ok, so only a
// strictly older file counts.
TEST_F(CompatChecks, ScriptHookVWithoutVersionIsJudgedByItsTime) {
    for (const bool older : {true, false}) {
        Row row{"times",
                [older](const TempDir& d) {
                    exe(d, "GTA5.exe", Version{1, 0, 3095, 0});
                    fs::create_directories(d / "update");
                    exe(d, "ScriptHookV.dll", std::nullopt);
                    // Both times are set from one reading of the clock. The times the files get
                    // when written would depend on their order and could not be exactly equal.
                    const auto now = fs::file_time_type::clock::now();
                    fs::last_write_time(d / "GTA5.exe", now);
                    fs::last_write_time(d / "ScriptHookV.dll", older ? now - std::chrono::hours(24) : now);
                },
                nullptr, nullptr, {}};
        const auto list = run(row);
        if (older) {
            const Finding* f = byId(list, "scripthookv.maybe_old");
            ASSERT_TRUE(f);
            EXPECT_EQ(f->detail, L"ScriptHookV.dll is older than the game's exe file, and its version cannot be read. "
                                 L"Check that it supports build 3095.");
        } else {
            const Finding* f = byId(list, "scripthookv.ok");
            ASSERT_TRUE(f);
            EXPECT_EQ(f->title, L"ScriptHookV installed");
            EXPECT_EQ(f->detail, L"Version unknown");
        }
    }
}

}  // namespace

namespace {

// Runs the runtime checks alone and keeps only ids and severities, so the comparisons do not
// depend on wording or language.
std::vector<std::pair<std::string, int>> runtimeLines(const fs::path& folder) {
    std::vector<Finding> findings;
    compat::checkRuntimes(folder, findings);
    std::vector<std::pair<std::string, int>> got;
    for (const auto& f : findings) got.emplace_back(f.id, f.severity);
    return got;
}

// On Windows the runtimes are the system's own, whatever the game folder.
TEST(RuntimeChecks, OnWindowsTheSystemsOwnRegistryIsRead) {
    if (!platform::windowsProgramsRunNatively()) GTEST_SKIP() << "Linux reads the game prefix's registry (below)";
    testsupport::ScopedEnv env;
    TempDir root;
    env.userFoldersIn(root.path());
    testsupport::ScopedRegistry registry;
    // The values below go to the local machine root, so the test stops before the first write if
    // the scoped registry is not ready.
    ASSERT_TRUE(registry.ready());
    root.write("game/GTA5.exe", "x");
    const fs::path game = root / "game";
    using Lines = std::vector<std::pair<std::string, int>>;
    // An empty registry is still an answer, so the runtimes are missing with severity 3, not
    // unchecked.
    EXPECT_EQ(runtimeLines(game), (Lines{{"dotnet.missing", 3}, {"vcredist.missing", 3}}));
    const auto set = [](const char* key, const char* name, std::uint32_t number) {
        platform::RegistryValue v;
        v.type = platform::RegistryType::dword;
        v.number = number;
        ASSERT_FALSE(platform::writeRegistryValue(platform::RegistryRoot::localMachine, key, name, v));
    };
    set("SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", "Release", 528039);
    set("SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", "Installed", 0);
    // Values that are present but insufficient give the same lines as no values: 528039 is one
    // short, and Installed is 0.
    EXPECT_EQ(runtimeLines(game), (Lines{{"dotnet.missing", 3}, {"vcredist.missing", 3}}));
    // 4.8 itself; the 32-bit view's entry counts.
    set("SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", "Release", 528040);
    set("SOFTWARE\\WOW6432Node\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", "Installed", 1);
    EXPECT_EQ(runtimeLines(game), (Lines{{"dotnet.ok", 0}, {"vcredist.ok", 0}}));
    // A number written as text is not there.
    platform::RegistryValue text;
    text.text = "528040";
    ASSERT_FALSE(platform::writeRegistryValue(platform::RegistryRoot::localMachine,
                                              "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", "Release", text));
    // Only the .NET line changes, although the digits are the same as before; the Visual C++ value
    // was not touched.
    EXPECT_EQ(runtimeLines(game), (Lines{{"dotnet.missing", 3}, {"vcredist.ok", 0}}));
}

TEST(RuntimeChecks, ReadTheGamesOwnPrefixOrSayWhyTheyCouldNot) {
    if (platform::windowsProgramsRunNatively()) GTEST_SKIP() << "Wine and Proton prefixes are Linux's";
    testsupport::ScopedEnv env;
    TempDir root;
    env.userFoldersIn(root.path());
    // A game folder in no prefix: not an error, and the line says why.
    root.write("loose/GTAV/GTA5.exe", "x");
    std::vector<Finding> findings;
    compat::checkRuntimes(root / "loose/GTAV", findings);
    // An ASSERT, because the lines below index into the list.
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].id, "dotnet.unchecked");
    EXPECT_EQ(findings[0].severity, 1);
    EXPECT_EQ(findings[0].title, L".NET Framework 4.8 could not be checked");
    EXPECT_NE(findings[0].detail.find(L"prefix was not found: the game folder is neither in a Steam library"),
              std::wstring::npos);
    EXPECT_EQ(findings[1].id, "vcredist.unchecked");
    EXPECT_EQ(findings[1].severity, 1);
    // A Steam library whose game was never started has no prefix yet.
    root.write("lib/steamapps/common/Grand Theft Auto V/GTA5.exe", "x");
    // Emptied so that the size check counts the findings of the next call alone.
    findings.clear();
    compat::checkRuntimes(root / "lib/steamapps/common/Grand Theft Auto V", findings);
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].id, "dotnet.unchecked");
    EXPECT_NE(findings[0].detail.find(L"compatdata/271590/pfx is not there yet"), std::wstring::npos);

    // The Rockstar edition inside a prefix that has both runtimes (the 32-bit view's entry counts).
    const std::string reg = "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n"
                            "[Software\\\\Microsoft\\\\NET Framework Setup\\\\NDP\\\\v4\\\\Full] 1700000000\n"
                            "#time=1da0c0e0f0a0b0c\n\"Release\"=dword:00080ff8\n\"Version\"=\"4.8.04084\"\n\n"
                            "[Software\\\\Wow6432Node\\\\Microsoft\\\\VisualStudio\\\\14.0\\\\VC\\\\Runtimes\\\\x64] 1700000000\n"
                            "\"Installed\"=dword:00000001\n";
    // The Release value here is 0x80ff8, or 528376, which is above the minimum of 528040. The key
    // names are spelled "Software" and "Wow6432Node", unlike the capitals used elsewhere, so the
    // lookup must ignore letter case. The reader must also get past the comment, the #time line
    // and the text value.
    root.write("home/.wine/system.reg", reg);
    root.write("home/.wine/drive_c/Program Files/Rockstar Games/Grand Theft Auto V/GTA5.exe", "x");
    const fs::path inPrefix = root / "home/.wine/drive_c/Program Files/Rockstar Games/Grand Theft Auto V";
    EXPECT_EQ(runtimeLines(inPrefix), (std::vector<std::pair<std::string, int>>{{"dotnet.ok", 0}, {"vcredist.ok", 0}}));

    // A damaged registry: could not be checked, naming the file and the line.
    root.write("home/.wine/system.reg", "WINE REGISTRY Version 2\n[Software\\\\Microsoft\n");
    findings.clear();
    compat::checkRuntimes(inPrefix, findings);
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].id, "dotnet.unchecked");
    EXPECT_NE(findings[0].detail.find(L"system.reg: line 2: a key without its closing \"]\""), std::wstring::npos)
        << std::string(findings[0].detail.begin(), findings[0].detail.end());
    EXPECT_EQ(findings[1].id, "vcredist.unchecked");
}

// Why the runtimes could not be checked is said in the window's language.
TEST(RuntimeChecks, TheReasonThePrefixWasNotFoundIsTranslated) {
    if (platform::windowsProgramsRunNatively()) GTEST_SKIP() << "Wine and Proton prefixes are Linux's";
    testsupport::ScopedEnv env;
    TempDir root;
    env.userFoldersIn(root.path());
    // Loads Swedish from the language folder next to the test data. The translations are shared by
    // the whole process, which is why they are dropped again at the end.
    initTranslationsWith({fs::path(VINTREL_TEST_DATA) / ".." / "lang", root / "packs", {}}, "sv", "", {});
    struct Case {
        const char* folder;
        const wchar_t* english;
        const wchar_t* swedish;
    };
    const Case cases[] = {
        {"loose/GTAV", L"the game folder is neither in a Steam library", L"spelmappen ligger varken i ett Steam-bibliotek"},
        {"lib/steamapps/common/Grand Theft Auto V", L"is not there yet",
         L"compatdata/271590/pfx finns inte \u00e4n (Steam skapar det"},
    };
    for (const Case& c : cases) {
        root.write(std::string(c.folder) + "/GTA5.exe", "x");
        std::vector<Finding> findings;
        compat::checkRuntimes(root / c.folder, findings);
        ASSERT_FALSE(findings.empty()) << c.folder;
        const std::wstring& detail = findings[0].detail;
        // Both directions are checked: the Swedish words must be there and the English ones must
        // not, so a detail with a translated frame around an English reason fails.
        EXPECT_EQ(detail.find(c.english), std::wstring::npos) << c.folder;
        EXPECT_NE(detail.find(c.swedish), std::wstring::npos) << c.folder;
    }
    // Later tests in the same process compare English texts and would fail with Swedish still set.
    wxTranslations::Set(nullptr);
}

}  // namespace
