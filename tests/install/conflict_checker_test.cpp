// The conflict checks of a game folder, on folders built in code.
#include "install/conflict_checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include <wx/string.h>

#include "game/install_ledger.h"
#include "install/dlclist.h"
#include "install/els_checks.h"
#include "support/game_fixture.h"
#include "support/pack_fixture.h"
#include "support/faulty_fileops.h"
#include "support/links.h"
#include "support/pe_builder.h"
#include "support/special_files.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::PeSpec;
using testsupport::TempDir;
using V = std::array<std::uint16_t, 4>;

// A finding as the tests compare it: severity, area, title, detail, id, repair.
struct Row {
    // Runs from 0 for a row saying that all is in order to 3 for the gravest, such as a damaged
    // ledger.
    int severity;
    std::wstring area, title, detail;
    std::string id;
    // The two repair fields have defaults, so an expected row that ends at its id also asserts
    // that the finding offers no repair.
    int repairKind = 0;
    std::string repairArg;
    // The defaulted comparison takes in every field, so a field added to Row is compared without a
    // change here.
    bool operator==(const Row&) const = default;
};

// Lets GoogleTest print a row when a comparison fails. Wide text is turned into UTF-8 for the
// narrow stream. The repair fields are not printed, so two rows that look alike in a failure
// message may differ there.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.severity << " [" << wxString(r.area).utf8_string() << "] " << wxString(r.title).utf8_string()
              << " | " << wxString(r.detail).utf8_string() << " {" << r.id << "}";
}

// Turns findings into comparable rows and checks on the way that none carries a help link, so each
// test that goes through here asserts that too.
std::vector<Row> rows(const std::vector<Finding>& findings) {
    std::vector<Row> out;
    for (const Finding& f : findings) {
        EXPECT_TRUE(f.helpUrl.empty());
        out.push_back({f.severity, f.area, f.title, f.detail, f.id, f.repairKind, f.repairArg});
    }
    return out;
}

// The rows of one area from a whole run, which is how the Check view gets them.
std::vector<Row> runArea(const fs::path& game, const std::vector<std::wstring>& areas) {
    // The flag stays false, and the progress callable does nothing but must be there: a null one
    // makes the run fail at its first step.
    std::atomic<bool> stop{false};
    const ConflictCheckRun run = ConflictChecker(game).runConflictChecks([](const std::string&) {}, stop);
    // An EXPECT and not an ASSERT, because ASSERT macros return without a value and so cannot
    // stand in a function that returns one.
    EXPECT_TRUE(run.error.isOk());
    std::vector<Row> out;
    // Filtering keeps the run's order, so the tests can compare the order of rows within an area
    // as well.
    for (const Row& r : rows(run.findings))
        for (const auto& a : areas)
            if (r.area == a) out.push_back(r);
    return out;
}

// A plugin DLL with an InternalName (and more strings when given).
fs::path writeDll(const fs::path& file, const std::string& internalName,
                  std::vector<std::pair<std::string, std::string>> more = {}) {
    // An empty internalName leaves the string out of the version resource altogether, while the
    // resource itself is still there. The tests use that for DLLs which have a version but no name
    // to be grouped by.
    PeSpec spec;
    spec.fileVersion = V{1, 0, 0, 0};
    spec.translations = {0x04B00409u};
    if (!internalName.empty()) spec.versionStrings.push_back({"InternalName", internalName});
    for (auto& s : more) spec.versionStrings.push_back(std::move(s));
    return testsupport::writePe(file, spec);
}

// ---------------------------------------------------------------------------
// Name lists

TEST(ConflictNamesTest, NameListsAndNumbers) {
    // Each case takes its first count names from this list.
    const std::vector<std::string> eight{"a", "b", "c", "d", "e", "f", "g", "h"};
    struct Case {
        // The limit is the number of names shown, not the length of the text. At the limit there
        // is no tail; above it the tail counts the rest, so 8 names with limit 6 give six names
        // and (+2).
        std::size_t count, limit;
        std::wstring text;
    } cases[] = {
        {0, 6, L""},
        {1, 6, L"a"},
        {6, 6, L"a, b, c, d, e, f"},
        {7, 6, L"a, b, c, d, e, f, \u2026 (+1)"},
        {8, 6, L"a, b, c, d, e, f, \u2026 (+2)"},
        {4, 4, L"a, b, c, d"},
        {5, 4, L"a, b, c, d, \u2026 (+1)"},
        {8, 4, L"a, b, c, d, \u2026 (+4)"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> names(eight.begin(), eight.begin() + static_cast<std::ptrdiff_t>(c.count));
        EXPECT_EQ(formatNameList(names, c.limit), c.text) << c.count << "/" << c.limit;
    }
    // The literal is split because a hex escape takes in every hex digit after it: written
    // together, the e of Strasse would become part of the escape.
    EXPECT_EQ(formatNameList({"Stra\xC3\x9F" "e"}, 6), L"Stra\u00DFe");
    EXPECT_EQ(toWideDecimal(0), L"0");
    EXPECT_EQ(toWideDecimal(1234567), L"1234567");
    // All 64 bits set, the largest value the type holds, comes out in full, with no sign and no
    // separators.
    EXPECT_EQ(toWideDecimal(~std::uint64_t{0}), L"18446744073709551615");
}

// ---------------------------------------------------------------------------
// Install ledger

struct LedgerFile {
    // What a test has to say about a recorded file; install fills in the rest of the ledger entry.
    std::string path;
    std::uint64_t size;
    // The id of the installation whose file was overwritten, or empty when there was none. A clash
    // is reported only if that installation is still in the ledger.
    std::string prevOwner;
};

// Builds a ledger entry from the few fields the tests vary. The installation time is the same for
// all, so a test cannot rely on it to tell which came later.
InstallLedger::Installation install(const std::string& id, const std::string& name, std::vector<LedgerFile> files) {
    InstallLedger::Installation inst;
    inst.id = id;
    inst.name = name;
    inst.installedAt = "2026-01-01T10:00:00";
    inst.hash = "sha256";
    for (const auto& f : files) {
        InstallLedger::FileEntry e;
        e.path = f.path;
        e.size = f.size;
        e.prevOwner = f.prevOwner;
        // A filler that fits no file written here. Files of the recorded size still count as
        // unchanged in these tests, so the check goes by size and not by content.
        e.sha256 = std::string(64, 'a');
        inst.files.push_back(e);
    }
    return inst;
}

// Writes installs.json directly in its serialized form and not through save(), so no changes file
// lies beside it.
void writeLedger(const TempDir& game, const std::vector<InstallLedger::Installation>& installs) {
    game.write(".vintrel/installs.json", InstallLedger::serializeLedger(installs));
}

std::vector<Row> ledgerRows(const TempDir& game) { return runArea(game.path(), {L"Installations"}); }

const std::wstring kInstallations = L"Installations";
// The ids begin with date and time and so sort in the order A, B, C. Used as prevOwner, they tie
// an entry to the installation it overwrote.
const char* const kA = "20260101_100000_aaaa";
const char* const kB = "20260102_100000_bbbb";
const char* const kC = "20260103_100000_cccc";

TEST(ConflictLedgerTest, NoLedgerEmptyLedgerAndDamagedLedger) {
    TempDir game;
    // Neither a missing ledger nor an empty one gives the row that all is in order: that row needs
    // at least one installation.
    EXPECT_TRUE(ledgerRows(game).empty());
    writeLedger(game, {});
    EXPECT_TRUE(ledgerRows(game).empty());
    // This is well-formed JSON, but the id is a number and the entry has nothing else. Content of
    // the wrong shape counts as damage just as broken syntax does.
    game.write(".vintrel/installs.json", "{\"installs\": [ {\"id\": 5} ]}");
    EXPECT_EQ(ledgerRows(game),
              (std::vector<Row>{{3, kInstallations, L"installs.json is damaged",
                                 L"The install ledger could not be read. Uninstalling does not work until the file "
                                 L"has been restored (e.g. from a snapshot).",
                                 ""}}));
}

// The checks read the ledger's saved changes with it: an installation only
// they record is looked at, and one they removed is not; changes damaged
// before their last record make the ledger damaged.
TEST(ConflictLedgerTest, TheLedgersChangesAreReadWithIt) {
    TempDir game;
    game.write("scripts/a.dll", "12345");
    {
        // The block ends the ledger object's life before the checks run, so they can see only what
        // save() has put on the disk.
        InstallLedger ledger(game.path());
        // Kept matches its file of 5 bytes. Removed names a file that does not exist, so it would
        // raise a finding if the checks still counted it.
        ledger.installs = {install(kA, "Kept", {{"scripts/a.dll", 5, ""}}),
                           install(kC, "Removed", {{"scripts/gone.dll", 5, ""}})};
        ASSERT_TRUE(ledger.save());
        ledger.installs.pop_back();
        ledger.installs.push_back(install(kB, "Added later", {{"scripts/missing.dll", 5, ""}}));
        ASSERT_TRUE(ledger.save());
        // Makes sure that the second save left a changes file; otherwise the checks below would
        // say nothing about reading one.
        ASSERT_TRUE(fs::exists(ledger.changesPath()));
    }
    const auto rows = ledgerRows(game);
    // One row in all: Kept is in order, Removed is gone from the ledger, and Added later lacks its
    // file.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title, L"Added later: files are missing");
    EXPECT_EQ(rows[0].detail, L"scripts/missing.dll have been removed outside the program.");

    std::string changes = testsupport::readAll(game / ".vintrel/installs.json.changes");
    // One flipped bit keeps the file's length and its line breaks, so only a check of the content
    // can notice it.
    changes[changes.find('\n') + 3] ^= 0x01;  // the header record's body
    game.write(".vintrel/installs.json.changes", changes);
    const auto damaged = ledgerRows(game);
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(damaged[0].title, L"installs.json is damaged");
}

TEST(ConflictLedgerTest, ClashesMissingAndChangedFiles) {
    TempDir game;
    // Each of these files is 5 bytes, the size both installations record, so the five shared files
    // raise the clash and nothing else.
    for (int i = 1; i <= 5; ++i) game.write("scripts/f" + std::to_string(i) + ".dll", "12345");
    game.write("plugins/Shared.dll", "1234");
    game.write("plugins/Mine.dll", "same-size-but-other");  // 19 bytes, as recorded
    // Something does exist at this path, so the entry counts as changed and not as missing.
    fs::create_directories(game / "plugins/Folder.dll");
    std::vector<LedgerFile> aFiles, bFiles;
    for (int i = 1; i <= 5; ++i) aFiles.push_back({"scripts/f" + std::to_string(i) + ".dll", 5, ""});
    // With A's id as prevOwner, these five entries make the clash row: four names are shown and
    // the fifth is counted as (+1).
    for (int i = 1; i <= 5; ++i) bFiles.push_back({"scripts/f" + std::to_string(i) + ".dll", 5, kA});
    aFiles.push_back({"plugins/Shared.dll", 4, ""});
    aFiles.push_back({"plugins/OnlyA.dll", 3, ""});  // missing, and A's own
    bFiles.push_back({"plugins/Mine.dll", 19, ""});
    bFiles.push_back({"plugins/Gone.dll", 4, ""});          // missing
    bFiles.push_back({"plugins/Folder.dll", 4, ""});        // a folder in its place
    // The file has 4 bytes: A's entry of 4 raises nothing, B's of 9 is a change. B's entry names
    // no previous owner, so the path is not among the overwritten files.
    bFiles.push_back({"plugins/Shared.dll", 9, ""});        // other size, later owner
    // The file is not on the disk either, so it is left out of the clashes but still listed among
    // B's missing files.
    bFiles.push_back({"scripts/old.dll", 1, "20251201_100000_dddd"});  // owner uninstalled: no clash
    writeLedger(game, {install(kA, "Pack A", aFiles), install(kB, "Pack B", bFiles)});
    // Clashes come first, then each installation in the ledger's order, with its missing files
    // before its changed ones.
    EXPECT_EQ(ledgerRows(game),
              (std::vector<Row>{
                  {2, kInstallations, L"Pack B overwrote files from Pack A",
                   L"5 file(s): scripts/f1.dll, scripts/f2.dll, scripts/f3.dll, scripts/f4.dll, \u2026 (+1). The most "
                   L"recently installed version is used.",
                   ""},
                  {2, kInstallations, L"Pack A: files are missing",
                   L"plugins/OnlyA.dll have been removed outside the program.", ""},
                  {2, kInstallations, L"Pack B: files are missing",
                   L"plugins/Gone.dll, scripts/old.dll have been removed outside the program.", ""},
                  {1, kInstallations, L"Pack B: files changed after installation",
                   L"plugins/Folder.dll, plugins/Shared.dll. They are left in place when uninstalling.", ""},
              }));
}

TEST(ConflictLedgerTest, FilesInOrderGiveTheOkRow) {
    TempDir game;
    // Three bytes, as the ledger records under the small-letter path.
    game.write("Plugins/Corvane/Tools.DLL", "abc");
    // Recorded in another letter case: found without regard to it.
    writeLedger(game, {install(kA, "Tools", {{"plugins/corvane/tools.dll", 3, ""}}),
                       install(kB, "Later", {{"scripts/x.dll", 1, "20251201_100000_dddd"}})});
    // Gives Later its one recorded byte. Its previous owner is not in the ledger, so nothing is
    // left to report, and the row's (2) counts the installations, not the files.
    game.write("scripts/x.dll", "1");
    EXPECT_EQ(ledgerRows(game), (std::vector<Row>{{0, kInstallations,
                                                   L"No clashes between registered installations (2)", L"", ""}}));
}

TEST(ConflictLedgerTest, OneMissingAndOneChangedGiveTwoRowsWarningFirst) {
    TempDir game;
    game.write("a.txt", "xx");
    // a.txt holds two bytes where one is recorded, and b.txt was never written: one installation,
    // two separate rows.
    writeLedger(game, {install(kC, "Mod", {{"a.txt", 1, ""}, {"b.txt", 1, ""}})});
    EXPECT_EQ(ledgerRows(game),
              (std::vector<Row>{{2, kInstallations, L"Mod: files are missing",
                                 L"b.txt have been removed outside the program.", ""},
                                {1, kInstallations, L"Mod: files changed after installation",
                                 L"a.txt. They are left in place when uninstalling.", ""}}));
}

TEST(ConflictLedgerTest, RecordedPathsOutsideTheRulesAreNotLookedAt) {
    TempDir root;
    // The game folder lies one level down, so that ../outside.txt leads to a file that really
    // exists.
    const fs::path gameDir = root / "game";
    fs::create_directories(gameDir);
    // Both decoys have exactly the 5 bytes recorded for every path below. A path that was followed
    // to one of them would count as in order and lower the number of missing files.
    root.write("outside.txt", "12345");
    root.write("game/.vintrel/secret", "12345");
    std::vector<LedgerFile> files;
    // Ways out of the game folder by parent steps, with either slash, and by absolute paths; the
    // program's own .vintrel folder; and device names that Windows reserves, as a folder and with
    // an extension.
    const std::vector<std::string> hostile = {"../outside.txt", (root / "outside.txt").string(), "..\\outside.txt",
                                              ".vintrel/secret", "a/../../outside.txt", "C:/outside.txt",
                                              "con/x", "nul.txt"};
    for (const auto& p : hostile) files.push_back({p, 5, ""});
    InstallLedger::Installation inst = install(kA, "Hostile", files);
    std::vector<InstallLedger::Installation> installs{inst};
    fs::create_directories(gameDir / ".vintrel");
    {
        // Written by hand because writeLedger takes the game folder to be the temporary folder
        // itself, while here it is a subfolder.
        std::ofstream out(gameDir / ".vintrel/installs.json");
        out << InstallLedger::serializeLedger(installs);
    }
    std::vector<Finding> findings;
    // Calls the one check directly, without the runner: it adds to the list it is given and
    // returns a status.
    ASSERT_TRUE(ConflictChecker(gameDir).checkInstallLedger(findings).isOk());
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].title, L"Hostile: files are missing");
    // Every path counts as missing (the first four shown), none as present or changed.
    EXPECT_EQ(findings[0].detail.substr(0, 15), L"../outside.txt,");
    // Eight paths are missing, four are named, and so the tail must say (+4). A smaller number
    // would mean that some path was looked up.
    EXPECT_NE(findings[0].detail.find(L"(+4) have been removed"), std::wstring::npos);
}

// A recorded file as the ledger check should judge it: "same", "missing" or
// "changed".
struct Judged {
    // Becomes the installation's name and with it the start of the finding's title, so it must
    // differ from the other names in the same call.
    const char* name;
    const char* path;
    // The size the ledger records, which need not be the size of the file on the disk.
    std::uint64_t size;
    const char* state;
};

// Records one installation per case (and `more` after them) and returns the
// findings of the ledger check.
std::vector<Finding> judge(const TempDir& game, const std::vector<Judged>& cases,
                           std::vector<InstallLedger::Installation> more = {}) {
    // One installation for each case, so that a finding's title tells which case it belongs to.
    std::vector<InstallLedger::Installation> installs;
    int n = 0;
    for (const auto& c : cases) {
        char id[32];
        // The running number fills the two digits for seconds, which keeps the ids distinct for up
        // to 100 cases.
        std::snprintf(id, sizeof id, "20260101_1000%02d_aaaa", n++);
        installs.push_back(install(id, c.name, {{c.path, c.size, ""}}));
    }
    // Added after the cases, so the numbered ids still follow the order of the table.
    for (auto& i : more) installs.push_back(std::move(i));
    writeLedger(game, installs);
    std::vector<Finding> findings;
    EXPECT_TRUE(ConflictChecker(game.path()).checkInstallLedger(findings).isOk());
    const auto has = [&](const std::wstring& title) {
        return std::any_of(findings.begin(), findings.end(), [&](const Finding& f) { return f.title == title; });
    };
    for (const auto& c : cases) {
        const std::wstring name = wxString::FromUTF8(c.name).ToStdWstring();
        // Both titles are checked for every case, present or absent. A file that is the same must
        // raise neither, and a missing one must not be called changed as well.
        EXPECT_EQ(has(name + L": files are missing"), std::string(c.state) == "missing") << c.name;
        EXPECT_EQ(has(name + L": files changed after installation"), std::string(c.state) == "changed") << c.name;
    }
    return findings;
}

// Each recorded file judged where it lies: folders found without regard to
// case, missing folders, a file where a folder should be, two names that
// differ only in case (where the file system keeps both); and the names of an
// installation's missing files in the ledger's order, whatever their folders.
TEST(ConflictLedgerTest, EachFileJudgedWhereverItsFolderIs) {
    TempDir game;
    // The folders and the file carry capitals that the recorded paths lack, so both parts of the
    // lookup have to ignore case.
    game.write("Mods/Cars/A.dat", "1234");
    game.write("data/blob.bin", "1234");
    game.write("notafolder", "x");
    game.write("Root.TXT", "r");
    // Each row is one relation between a recorded path and the disk. In the last one mods/Cars is
    // a folder where a file is recorded: it is there, so it counts as changed.
    std::vector<Judged> cases = {
        {"case folded", "mods/cars/a.dat", 4, "same"},
        {"missing in a found folder", "mods/cars/b.dat", 4, "missing"},
        {"folder missing", "scripts/x.asi", 1, "missing"},
        {"other size", "data/blob.bin", 3, "changed"},
        {"file in the folder's place", "notafolder/x.dat", 1, "missing"},
        {"in the game folder", "root.txt", 1, "same"},
        {"a folder in the file's place", "mods/Cars", 4, "changed"},
    };
    // Only a file system that keeps both names can hold this pair. TWIN.dat fits both equally and
    // neither exactly, so it counts as missing; twin.dat has an exact match, and its 2 bytes are
    // compared with that file and not with Twin.dat.
    if (testsupport::kCaseSensitiveNames) {
        game.write("amb/Twin.dat", "1");
        game.write("amb/twin.dat", "22");
        cases.push_back({"two names in other case", "amb/TWIN.dat", 1, "missing"});
        cases.push_back({"exact one of two names", "amb/twin.dat", 2, "same"});
    }
    // The missing files jump from folder to folder and back. A check that reported folder by
    // folder would name gone1 and gone3 together, and the text below would not match.
    const std::vector<Finding> findings =
        judge(game, cases,
              {install("20260102_100000_bbbb", "Order",
                       {{"mods/cars/gone1.dat", 1, ""}, {"data/gone2.dat", 1, ""}, {"mods/cars/gone3.dat", 1, ""},
                        {"gone4.dat", 1, ""}})});
    const auto order = std::find_if(findings.begin(), findings.end(),
                                    [](const Finding& f) { return f.title == L"Order: files are missing"; });
    // Must hold before the iterator is used on the next line.
    ASSERT_NE(order, findings.end());
    EXPECT_EQ(order->detail, L"mods/cars/gone1.dat, data/gone2.dat, mods/cars/gone3.dat, gone4.dat have been "
                             L"removed outside the program.");
}

// A ledger of thousands of files, looked at by several threads each taking a
// run of folders: every file judged as it would be alone, in every run (a
// file missing, one changed, or all in order; a folder recorded in another
// letter case), each installation's names in the ledger's order.
TEST(ConflictLedgerTest, ThousandsOfFilesAreEachJudgedAsAlone) {
    TempDir game;
    // 24 installations of 100 files each. The state repeats every third folder and the capitals
    // every fourth, so within 12 folders each of the three states meets both spellings, and 24
    // covers that twice.
    constexpr int kFolders = 24, kFiles = 100;
    std::vector<InstallLedger::Installation> installs;
    std::set<std::pair<std::wstring, std::wstring>> expected;
    for (int k = 0; k < kFolders; ++k) {
        const std::string folder = "bulk/d" + std::to_string(k);
        // Every fourth folder recorded in capitals: found without regard to case.
        const std::string recorded = k % 4 == 3 ? "BULK/D" + std::to_string(k) : folder;
        std::vector<LedgerFile> files;
        // Recorded from f99 down to f0, so that the ledger's order differs from the sorted one:
        // f93 has to be named before f7.
        for (int f = kFiles - 1; f >= 0; --f) {
            const std::string name = "/f" + std::to_string(f) + ".dat";
            files.push_back({recorded + name, 3, ""});
            // A folder number divisible by 3 lacks two files. With remainder 1 its f50 has 10
            // bytes in place of 3, and with remainder 2 everything is in order.
            const bool missing = k % 3 == 0 && (f == 7 || f == 93);
            if (!missing) game.write(folder + name, k % 3 == 1 && f == 50 ? "other size" : "abc");
        }
        char id[32];
        std::snprintf(id, sizeof id, "20260101_1000%02d_aaaa", k);
        // Starting at 100 gives every name three digits, so no name is the beginning of another.
        const std::string inst = "Folder " + std::to_string(100 + k);
        installs.push_back(install(id, inst, files));
        const std::wstring name = wxString::FromUTF8(inst).ToStdWstring();
        const std::wstring path = wxString::FromUTF8(recorded).ToStdWstring();
        // The path in the message is the recorded one, capitals included, and not the spelling on
        // the disk.
        if (k % 3 == 0)
            expected.insert({name + L": files are missing",
                             path + L"/f93.dat, " + path + L"/f7.dat have been removed outside the program."});
        if (k % 3 == 1)
            expected.insert({name + L": files changed after installation",
                             path + L"/f50.dat. They are left in place when uninstalling."});
    }
    writeLedger(game, installs);
    std::vector<Finding> findings;
    ASSERT_TRUE(ConflictChecker(game.path()).checkInstallLedger(findings).isOk());
    // Compared as a set because this test leaves open the order of the installations; the order of
    // names within each one is part of the text.
    std::set<std::pair<std::wstring, std::wstring>> found;
    for (const Finding& f : findings) found.insert({f.title, f.detail});
    EXPECT_EQ(found, expected);
    // A set would hide a finding reported twice, so the number is compared as well: 8 folders with
    // missing files and 8 with a changed one make 16.
    EXPECT_EQ(findings.size(), expected.size());
}

// Recorded files reached through links: a linked folder and a link to a
// file are followed, a dangling link is a missing file.
TEST(ConflictLedgerTest, EachFileJudgedThroughLinks) {
    TempDir game;
    game.write("real/f.dat", "12");
    ASSERT_TRUE(testsupport::makeLink(game / "real", game / "links"));
    game.write("data/target.bin", "123");
    ASSERT_TRUE(testsupport::makeLink(game / "data/target.bin", game / "data/link.bin"));
    // The target is never written, so the link exists while the file behind it does not.
    ASSERT_TRUE(testsupport::makeLink(game / "data/none.bin", game / "data/dangling.bin"));
    judge(game, {
                    {"folder through a link", "links/f.dat", 2, "same"},
                    {"link to a file", "data/link.bin", 3, "same"},
                    {"dangling link", "data/dangling.bin", 3, "missing"},
                });
}

// ---------------------------------------------------------------------------
// Plugins and ASI files

std::vector<Row> pluginRows(const fs::path& game) { return runArea(game, {L"Plugins"}); }

// The same whole run as for the plugins, narrowed to the rows about .asi files and their loaders.
std::vector<Row> asiRows(const fs::path& game) { return runArea(game, {L"ASI"}); }

TEST(ConflictPluginsTest, DuplicatesPerFolder) {
    TempDir game;
    // This name and the next differ only in case and still make one group; the finding shows the
    // name in small letters.
    writeDll(game / "plugins/Corvane/Tools.dll", "PoliceTools");
    writeDll(game / "plugins/Corvane/Tools_old.dll", "policetools");
    writeDll(game / "plugins/Corvane/Other.dll", "Other");
    // Two DLLs without an InternalName must not be grouped merely because both have none.
    writeDll(game / "plugins/Corvane/NoVersion1.dll", "");
    writeDll(game / "plugins/Corvane/NoVersion2.dll", "");
    // Two bytes are no readable PE image. Such files are passed over without a finding or an
    // error.
    game.write("plugins/Corvane/Native1.dll", "MZ");
    game.write("plugins/Corvane/Native2.dll", "MZ");
    // The name no longer ends in .dll, so this copy does not count as a third one in the group.
    writeDll(game / "plugins/Corvane/Tools.dll.disabled", "PoliceTools");
    writeDll(game / "plugins/Other.dll", "Other");  // once per folder: no group
    // A FIFO named like a plugin is passed over without a blocking open.
    if (testsupport::kPosixFiles) {
        ASSERT_TRUE(testsupport::makeFifo(game / "plugins/Corvane/Fifo.dll"));
        ASSERT_TRUE(testsupport::makeFifo(game / "plugins/Fifo.dll"));
    }
    std::vector<std::string> many;
    // Eight copies in scripts test the limit of six names, with (+2) for the rest.
    for (int i = 0; i < 8; ++i) writeDll(game / "scripts" / ("S" + std::to_string(i) + ".dll"), "Same");
    EXPECT_EQ(pluginRows(game.path()),
              (std::vector<Row>{
                  {2, L"Plugins", L"The same plugin exists several times in plugins/Corvane",
                   L"Tools.dll, Tools_old.dll (InternalName: policetools). Keep only the latest version.", ""},
                  {2, L"Plugins", L"The same plugin exists several times in scripts",
                   L"S0.dll, S1.dll, S2.dll, S3.dll, S4.dll, S5.dll, \u2026 (+2) (InternalName: same). Keep only the "
                   L"latest version.",
                   ""},
              }));
}

TEST(ConflictPluginsTest, MisplacedPluginsComeFirstWithTheirFix) {
    TempDir game;
    game.write("plugins/Corvane.dll", "Corvane");  // the framework itself belongs there
    EXPECT_TRUE(pluginRows(game.path()).empty());
    // Named like the framework only in another case: not taken.
    game.write("plugins/Lower.dll", "corvane");
    EXPECT_TRUE(pluginRows(game.path()).empty());
    // Seven plugins here and Twice.dll below make eight, so the finding names six and counts (+2).
    for (int i = 0; i < 7; ++i) game.write("plugins/Callout" + std::to_string(i) + ".dll", "..Corvane..");
    // The same plugin in plugins/ and plugins/Corvane: moved, but no duplicate (groups are per folder).
    writeDll(game / "plugins/Corvane/Twice.dll", "Twice");
    const fs::path twice = writeDll(game / "plugins/Twice.dll", "Twice");
    std::ofstream(twice, std::ios::app) << "Corvane";  // the framework's assembly name, as a plugin holds it
    // The only kind of finding in these tests with a repair: its id, kind and argument are what
    // the fix is started by.
    const Row misplaced{3, L"Plugins", L"Corvane plugins are in the wrong folder",
                        L"Callout0.dll, Callout1.dll, Callout2.dll, Callout3.dll, Callout4.dll, Callout5.dll, \u2026 "
                        L"(+2) are in plugins/ but belong in plugins/Corvane/.",
                        "plugins.misplaced", 1, "plugins.move"};
    const auto got = pluginRows(game.path());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], misplaced);
    // The finding's names come from the same search the Check view's fix uses.
    const auto names = ConflictChecker(game.path()).findCorvaneDll();
    EXPECT_EQ(names.size(), 8u);
    EXPECT_EQ(names.back(), "Twice.dll");
    std::vector<Finding> direct;
    ASSERT_TRUE(ConflictChecker(game.path()).checkPlugins(direct).isOk());
    // Ties the finding to the repairs the program knows, so a renamed argument fails here. at()
    // throws on an empty list, where an index would be undefined.
    EXPECT_TRUE(hasKnownRepair(direct.at(0)));
}

TEST(ConflictPluginsTest, MissingAndOlderReferences) {
    TempDir game;
    using testsupport::dotnetAssembly;
    // This plugin has one reference of each sort: RAGENativeUI is nowhere in the game folder, and
    // Helper is there in an older version.
    testsupport::writePe(game / "plugins/Corvane/Callouts.dll",
                         dotnetAssembly("Callouts", V{1, 0, 0, 0},
                                        {{"RAGENativeUI", V{1, 9, 2, 0}}, {"Helper", V{2, 0, 0, 0}}}));
    // Lies directly in the game folder and not beside the plugin; it must be found there, or
    // Helper would be reported as missing instead of older.
    testsupport::writePe(game / "Helper.dll", dotnetAssembly("Helper", V{1, 5, 0, 0}));
    testsupport::writePe(game / "scripts/Trainer.dll",
                         dotnetAssembly("Trainer", V{1, 0, 0, 0}, {{"Gone", V{3, 0, 0, 0}}}));
    // References from different folders share one row, in the order plugins/Corvane and then
    // scripts, each with the version it asks for.
    Row missing{2, L"Plugins", L"Plugins may be missing a file they need",
                L"plugins/Corvane/Callouts.dll -> RAGENativeUI 1.9.2.0, scripts/Trainer.dll -> Gone 3.0.0.0. Install "
                L"the missing file (often a shared library such as RAGENativeUI.dll, directly in the game folder) or "
                L"remove the plugin.",
                "plugins.dependency-missing"};
    Row older{2, L"Plugins", L"Plugins need a newer version of a file",
              L"plugins/Corvane/Callouts.dll -> Helper 2.0.0.0 (Helper.dll 1.5.0.0). The installed version may be too "
              L"old. Update it.",
              "plugins.dependency-older"};
    EXPECT_EQ(pluginRows(game.path()), (std::vector<Row>{missing, older}));
}

TEST(ConflictAsiTest, LoadersAndDuplicateAsiFiles) {
    // A folder made by a callable and the ASI rows expected for it; no rows means that nothing may
    // be reported.
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> make;
        std::vector<Row> rows;
    };
    // Expected for both cases with dinput8.dll and version.dll, however the loader is recognized
    // and however its name is written on the disk.
    const Row both{2, L"ASI", L"Several ASI loaders",
                   L"dinput8.dll, version.dll. Each .asi may be loaded several times - keep only dinput8.dll.", ""};
    const Case cases[] = {
        {"dinput8.dll alone", [](const TempDir& g) { g.write("dinput8.dll", "anything"); }, {}},
        {"dinput8.dll and an ASI loader named version.dll",
         [](const TempDir& g) {
             // Any content will do for this name, since dinput8.dll counts by name alone. The
             // finding shows it in small letters.
             g.write("DINPUT8.DLL", "anything");
             // The other loader names also belong to ordinary system libraries, so version.dll
             // counts only if its version text speaks of ASI.
             writeDll(g / "version.dll", "", {{"FileDescription", "Ultimate ASI Loader"}});
         },
         {both}},
        {"the loader's text in the product name, any case",
         [](const TempDir& g) {
             g.write("dinput8.dll", "x");
             writeDll(g / "version.dll", "", {{"FileDescription", "Loader"}, {"ProductName", "My aSi thing"}});
         },
         {both}},
        {"the words are joined by a blank: no 'asi' across them",
         [](const TempDir& g) {
             g.write("dinput8.dll", "x");
             // Joined without a blank, the two strings would read Basi and so contain the searched
             // letters by accident.
             writeDll(g / "version.dll", "", {{"FileDescription", "Ba"}, {"ProductName", "si"}});
         },
         {}},
        {"winmm.dll without a version resource is not counted",
         [](const TempDir& g) {
             g.write("dinput8.dll", "x");
             // Without version text there is nothing that marks the file as a loader, so
             // dinput8.dll is the only one and no row is due.
             g.write("winmm.dll", "MZ");
         },
         {}},
        {"a folder named like a loader is not counted",
         [](const TempDir& g) {
             g.write("dinput8.dll", "x");
             // A folder can hold no loader, whatever its name.
             fs::create_directories(g / "d3d9.dll");
         },
         {}},
        {"three loaders, in the fixed order",
         [](const TempDir& g) {
             // Created in the opposite order to the one in the finding, which shows that the order
             // comes from the check and not from the folder.
             writeDll(g / "d3d9.dll", "", {{"FileDescription", "ASI loader"}});
             writeDll(g / "winmm.dll", "", {{"ProductName", "ASI"}});
             g.write("dinput8.dll", "x");
         },
         {{2, L"ASI", L"Several ASI loaders",
           L"dinput8.dll, winmm.dll, d3d9.dll. Each .asi may be loaded several times - keep only dinput8.dll.", ""}}},
        {"three ASI files with one internal name",
         [](const TempDir& g) {
             // The internal names differ only in case, and the group lists its files without
             // regard to case: copy, Trainer, trainer_v2. Other.asi is alone with its name, and
             // plain.asi has none that could be read.
             writeDll(g / "Trainer.asi", "Trainer");
             writeDll(g / "trainer_v2.ASI", "TRAINER");
             writeDll(g / "copy.asi", "trainer");
             writeDll(g / "other.asi", "Other");
             g.write("plain.asi", "no PE");
         },
         {{2, L"ASI", L"The same ASI exists several times",
           L"copy.asi, Trainer.asi, trainer_v2.ASI (InternalName: trainer).", ""}}},
    };
    for (const auto& c : cases) {
        TempDir game;
        c.make(game);
        EXPECT_EQ(asiRows(game.path()), c.rows) << c.what;
    }
}

// ---------------------------------------------------------------------------
// ELS

const std::string kValidXml = "<?xml version=\"1.0\"?>\n<vcfroot Description=\"x\"><EOVERRIDE/></vcfroot>\n";

std::vector<Row> elsRows(const fs::path& game) { return runArea(game, {L"ELS"}); }

// Hands the check a set of vehicle models directly, so a test can vary the models without building
// packs for them.
std::vector<Row> elsRowsWithModels(const fs::path& game, const std::set<std::string>& packModels) {
    std::vector<Finding> findings;
    EXPECT_TRUE(ConflictChecker(game).checkElsWithModels(packModels, findings).isOk());
    return rows(findings);
}

// A valid XML document of exactly `size` bytes (a comment fills it up).
std::string validXmlOfSize(std::size_t size) {
    // The frame takes 7 + 7 characters, so size must be at least 14: below that the unsigned
    // subtraction would wrap around. For 1048576 the comment is filled with 1048562 letters.
    const std::string head = "<r><!--";
    const std::string tail = "--></r>";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ConflictElsTest, FolderConfigurationsAndModels) {
    const Row missingFolder{2, L"ELS", L"The ELS folder is missing",
                            L"ELS.asi is installed but ELS/pack_default/ does not exist.", ""};
    {
        // Goes through the conditions in turn: without ELS.asi even a broken configuration is no
        // concern; with it, the folder is needed.
        TempDir game;
        game.write("ELS/pack_default/broken.xml", "<a>");
        EXPECT_TRUE(elsRows(game.path()).empty());  // no ELS.asi
        EXPECT_FALSE(hasEls(game.path()));
        game.write("els.ASI", "MZ");
        // The folder from the first step has to go, or ELS.asi would find its configurations
        // present.
        testsupport::removeTree(game / "ELS");
        EXPECT_TRUE(hasEls(game.path()));
        EXPECT_EQ(elsRows(game.path()), (std::vector<Row>{missingFolder}));
        // A file with the folder's name is treated as if the folder were missing.
        game.write("ELS/pack_default", "a file, not a folder");
        EXPECT_EQ(elsRows(game.path()), (std::vector<Row>{missingFolder}));
    }
    TempDir game;
    game.write("ELS.asi", "MZ");
    // Folder, name and extension are in another case than ELS uses them, and the file must still
    // be found. Police is a vehicle of the base game, so it is not in the list of unknown models
    // below.
    game.write("els/Pack_Default/POLICE.XML", kValidXml);
    game.write("els/Pack_Default/mycar.xml", kValidXml);
    // Broken on purpose: it must not appear as invalid, because its name does not end in .xml.
    game.write("els/Pack_Default/police3.xml.bak", "<broken");
    game.write("els/Pack_Default/empty.xml", "");
    // Ten letters, made ten times longer by each of seven further entities and once more by the
    // document: expanded, this would be a thousand million characters. The file has to be refused
    // as invalid without that expansion.
    game.write("els/Pack_Default/bomb.xml",
               "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;"
               "&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
               "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
               "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
               "<l>&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;</l>");
    std::string deep;
    // Well-formed, but 20000 elements deep, which could exhaust the stack of a reader that calls
    // itself for each level. It is expected among the invalid files.
    for (int i = 0; i < 20000; ++i) deep += "<a>";
    for (int i = 0; i < 20000; ++i) deep += "</a>";
    game.write("els/Pack_Default/deep.xml", deep);
    game.write("els/Pack_Default/fbi.xml", validXmlOfSize(1048576));  // exactly 1 MiB: read
    game.write("els/Pack_Default/fbi2.xml", validXmlOfSize(1048577));  // one byte more: not valid
    if (testsupport::kPosixFiles) {
        // Opening a FIFO for reading can wait for a writer without end, so the check has to
        // recognize it before opening it.
        ASSERT_TRUE(testsupport::makeFifo(game / "els/Pack_Default/pipe.xml"));
    }
    // A folder whose name ends in .xml is no configuration.
    fs::create_directories(game / "els/Pack_Default/folder.xml");

    EXPECT_TRUE(isValidXmlFile(game / "els/Pack_Default/fbi.xml"));
    EXPECT_FALSE(isValidXmlFile(game / "els/Pack_Default/fbi2.xml"));
    EXPECT_FALSE(isValidXmlFile(game / "els/Pack_Default/pipe.xml"));
    // Despite its name this looks at the file itself: the pipe and the folder both end in .xml and
    // are refused.
    EXPECT_FALSE(isXmlFileName(game / "els/Pack_Default/pipe.xml"));
    EXPECT_FALSE(isXmlFileName(game / "els/Pack_Default/folder.xml"));

    // Neither the pipe nor the folder is listed here, and the names come sorted, not in the order
    // they were written.
    const Row invalid{2, L"ELS", L"ELS configuration that is not valid XML",
                      L"bomb.xml, deep.xml, empty.xml, fbi2.xml. ELS cannot read these files; the vehicles they "
                      L"belong to get no ELS lights. Replace them with the files from the vehicle's download.",
                      "els.invalid-config"};
    // The two lists overlap but rest on different questions. fbi2.xml is unreadable but belongs to
    // a known vehicle, so it is only in the first; mycar.xml is valid but fits no vehicle, so it
    // is only in the second.
    EXPECT_EQ(elsRows(game.path()),
              (std::vector<Row>{invalid,
                                {1, L"ELS", L"ELS configurations for unknown models",
                                 L"bomb.xml, deep.xml, empty.xml, mycar.xml. No installed vehicle with that model name "
                                 L"was found (replacement vehicles in encrypted archives cannot be checked).",
                                 ""}}));
    // With those four models known, the second row goes away, while the invalid files stay
    // reported.
    EXPECT_EQ(elsRowsWithModels(game.path(), {"mycar", "bomb", "deep", "empty"}), (std::vector<Row>{invalid}));

    // The lookup ignores case, wants a regular file that ends in .xml, and answers no for an empty
    // name: police3 has only a .bak file, and pipe is the FIFO.
    EXPECT_TRUE(hasElsConfig(game.path(), "police"));
    EXPECT_TRUE(hasElsConfig(game.path(), "MyCar"));
    EXPECT_FALSE(hasElsConfig(game.path(), "police3"));
    EXPECT_FALSE(hasElsConfig(game.path(), "pipe"));
    EXPECT_FALSE(hasElsConfig(game.path(), ""));
    // The same names as in the finding, but as a plain list without the limit of shown names.
    EXPECT_EQ(findInvalidElsConfigs(game.path()), (std::vector<std::string>{"bomb.xml", "deep.xml", "empty.xml", "fbi2.xml"}));
    EXPECT_EQ(baseGameEmergencyModels().size(), 22u);
}

// ---------------------------------------------------------------------------
// Add-on packs and dlclist.xml

using testsupport::PackSpec;
using testsupport::writePack;

const std::wstring kVehicles = L"Vehicles";

// A pack here takes the place of one with the same name in the game folder below, whatever the
// letter case.
fs::path modsPacks(const TempDir& game) { return game / "mods/update/x64/dlcpacks"; }
fs::path gamePacks(const TempDir& game) { return game / "update/x64/dlcpacks"; }

// The effective dlclist.xml as a loose file in the mods folder.
void writeDlcList(const TempDir& game, const std::vector<std::string>& packs) {
    // Puts each name into the list exactly as given, so a test can set its case and repeat it.
    std::vector<std::string> lines;
    for (const auto& p : packs) lines.push_back("dlcpacks:/" + p + "/");
    game.write("mods/common/data/dlclist.xml", testsupport::dlclistXml(lines));
}

// A readable pack whose metadata names these models; the vehicle checks draw their model names
// from it.
PackSpec models(std::vector<std::string> names) {
    PackSpec spec;
    spec.metaModels = std::move(names);
    return spec;
}

// A pack whose content cannot be read, so the checks know its name but none of its models.
PackSpec encryptedPack() {
    PackSpec spec;
    spec.encrypted = true;
    return spec;
}

// The two areas are fetched together, because one set of packs stands behind both; the tests then
// pick the area they need.
std::vector<Row> packRows(const fs::path& game) { return runArea(game, {L"Vehicles", L"dlclist"}); }

TEST(ConflictPacksTest, PacksInBothFoldersAndBaseGameNames) {
    TempDir game;
    writePack(gamePacks(game) / "MyPack", models({"old"}));
    writePack(modsPacks(game) / "mypack", models({"new"}));
    writePack(gamePacks(game) / "dlcpatch", encryptedPack());  // an encrypted pack of the game folder: the game's
    // The game folder's encrypted dlcpatch makes this a base-game name, so the readable copy under
    // mods is left out too, with no finding.
    writePack(modsPacks(game) / "DLCPatch", models({"hidden"}));
    writePack(modsPacks(game) / "MPBeach", models({"beach"}));  // a built-in name in any case
    writePack(modsPacks(game) / "modsonly", encryptedPack());   // encrypted only under mods: an add-on
    const ConflictChecker checker(game.path());
    std::vector<Finding> findings;
    // Returns the packs in effect and adds to findings what was hidden. The base-game names are
    // passed in, so the later part of this test can pass none.
    const std::vector<AddonPack> packs = checker.checkPackLocations(checker.baseGamePackNames(), findings);
    // Six folders leave two packs: both spellings of dlcpatch and MPBeach are the game's own, and
    // MyPack is replaced by its mods copy.
    ASSERT_EQ(packs.size(), 2u);
    EXPECT_EQ(packs[0].name, "modsonly");
    EXPECT_EQ(packs[1].name, "mypack");  // the mods copy
    EXPECT_TRUE(packs[1].inModsFolder);
    ASSERT_EQ(packs[1].vehicles.size(), 1u);
    EXPECT_EQ(packs[1].vehicles[0].modelName, "new");
    EXPECT_EQ(rows(findings), (std::vector<Row>{{1, kVehicles,
                                                 L"Addon packs exist in both the game folder and the mods folder",
                                                 L"the mods version is used: mypack", ""}}));
    // Gives the same packs to callers that want no findings.
    EXPECT_EQ(checker.listAddonPacks().size(), 2u);

    // Eight packs in both: six names and the two not shown.
    TempDir many;
    // The two folders spell the names differently, p0 and P0. They still match, and the finding
    // shows the spelling of the mods copy.
    for (int i = 0; i < 8; ++i) {
        writePack(gamePacks(many) / ("p" + std::to_string(i)), models({"a"}));
        writePack(modsPacks(many) / ("P" + std::to_string(i)), models({"b"}));
    }
    // The check adds to the list and does not empty it, so the earlier finding has to be cleared
    // away first.
    findings.clear();
    EXPECT_EQ(ConflictChecker(many.path()).checkPackLocations({}, findings).size(), 8u);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].detail, L"the mods version is used: P0, P1, P2, P3, P4, P5, \u2026 (+2)");

    // Without a mods dlcpacks folder: the game folder's packs, and no finding.
    TempDir plain;
    writePack(gamePacks(plain) / "solo", models({"x"}));
    findings.clear();
    const auto solo = ConflictChecker(plain.path()).checkPackLocations({}, findings);
    ASSERT_EQ(solo.size(), 1u);
    EXPECT_FALSE(solo[0].inModsFolder);
    EXPECT_TRUE(findings.empty());
}

TEST(ConflictPacksTest, VehicleChecks) {
    // The expected text for a clash: the model in small letters and the packs sorted by name.
    const Row adder{3, kVehicles, L"Model name 'adder' exists in several addon packs",
                    L"Packs: alpha, beta. Only one of them is loaded - often with the wrong handling/textures or a "
                    L"crash. Remove or disable all but one.",
                    ""};
    // Each row sets up packs and a list; the result depends on which packs the list enables.
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> make;
        std::vector<Row> rows;  // the Vehicles rows only
    };
    const Case cases[] = {
        {"two enabled packs, one model in two cases",
         [](const TempDir& g) {
             // Beta is made first and alpha is named first, so the finding does not follow the
             // order of creation. Zentorno is in one pack only and raises nothing.
             writePack(modsPacks(g) / "beta", models({"adder"}));
             writePack(modsPacks(g) / "alpha", models({"ADDER", "zentorno"}));
             writeDlcList(g, {"alpha", "beta"});
         },
         {adder}},
        {"a model twice in one pack",
         [](const TempDir& g) {
             // A repeat within a single pack is no clash between packs, so the good row appears.
             writePack(modsPacks(g) / "alpha", models({"adder", "Adder"}));
             writeDlcList(g, {"alpha"});
         },
         {{0, kVehicles, L"No duplicate model names (1 addon packs)", L"", ""}}},
        {"shared with a pack the readable list does not name",
         [](const TempDir& g) {
             // Beta is on the disk but not enabled, so its adder cannot collide with alpha's. The
             // good row still counts both packs.
             writePack(modsPacks(g) / "alpha", models({"adder"}));
             writePack(modsPacks(g) / "beta", models({"adder"}));
             writeDlcList(g, {"alpha"});
         },
         {{0, kVehicles, L"No duplicate model names (2 addon packs)", L"", ""}}},
        {"shared while the list cannot be read",
         [](const TempDir& g) {
             // When it cannot be known which packs are enabled, all of them are taken to be, and
             // the shared model is reported.
             writePack(modsPacks(g) / "alpha", models({"adder"}));
             writePack(modsPacks(g) / "beta", models({"adder"}));
             // The last argument makes the archive encrypted, which is what keeps its list from
             // being read.
             testsupport::writeUpdateRpf(g / "mods/update/update.rpf", testsupport::dlclistXml({}), true);
         },
         {adder}},
        {"a folder without dlc.rpf and an encrypted pack",
         [](const TempDir& g) {
             // Has a pack's folder and a line in the list but no dlc.rpf. It gets its own row and
             // is still one of the three packs counted below.
             g.write("mods/update/x64/dlcpacks/loose/content.xml", "<x/>");
             writePack(modsPacks(g) / "locked", encryptedPack());
             writePack(modsPacks(g) / "alpha", models({"adder"}));
             writeDlcList(g, {"alpha", "loose", "locked"});
         },
         {{2, kVehicles, L"Addon folders without dlc.rpf",
           L"loose. The game may hang while loading if they are listed in dlclist.xml.", ""},
          {1, kVehicles, L"Encrypted dlc.rpf files could not be checked", L"locked", ""},
          {0, kVehicles, L"No duplicate model names (3 addon packs)", L"", ""}}},
        {"no packs", [](const TempDir& g) { writeDlcList(g, {}); }, {}},
    };
    for (const auto& c : cases) {
        TempDir game;
        c.make(game);
        // The same run also gives rows about dlclist.xml, which these cases do not describe; their
        // own test checks them.
        std::vector<Row> vehicles;
        for (const Row& r : packRows(game.path()))
            if (r.area == kVehicles) vehicles.push_back(r);
        EXPECT_EQ(vehicles, c.rows) << c.what;
    }
}

TEST(ConflictPacksTest, DlcListChecks) {
    const std::wstring area = L"dlclist";
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> make;
        std::vector<Row> rows;  // the dlclist rows only
    };
    const Case cases[] = {
        {"no packs and no readable list", [](const TempDir&) {}, {}},
        {"no packs, a list of base-game lines only",
         [](const TempDir& g) {
             // Lines for the game's own packs are neither custom packs nor duplicates: mpbeach is
             // here twice in two spellings, and yet the count is 0 and no other row appears.
             g.write("mods/common/data/dlclist.xml",
                     testsupport::dlclistXml({"dlcpacks:/mpbeach/", "dlcpacks:/MPBEACH/", "dlcpacks:/mpheist3/"}));
         },
         {{0, area, L"dlclist.xml OK (0 custom packs)", L"", ""}}},
        {"no packs, a custom line",
         [](const TempDir& g) { writeDlcList(g, {"Gone"}); },
         {{3, area, L"dlclist.xml points to packs that are missing",
           L"gone. The game may get stuck on the loading screen - remove the lines.", ""}}},
        {"a pack listed three times",
         [](const TempDir& g) {
             // The first line is the proper one and the other two are surplus, so alpha is named
             // twice. The finding takes the place of the OK row.
             writePack(modsPacks(g) / "alpha", models({"a"}));
             writeDlcList(g, {"alpha", "Alpha", "alpha"});
         },
         {{2, area, L"Duplicate lines in dlclist.xml", L"alpha, alpha", ""}}},
        {"every line on disk and one pack more",
         [](const TempDir& g) {
             writePack(modsPacks(g) / "alpha", models({"a"}));
             writePack(modsPacks(g) / "Beta", models({"b"}));
             writePack(modsPacks(g) / "gamma", models({"c"}));
             // A line with backslashes names its pack just as well. Alpha and gamma make the 2
             // custom packs, mpbeach is the game's own, and Beta is on the disk without a line.
             // That is only a note, so the OK row still follows.
             g.write("mods/common/data/dlclist.xml",
                     testsupport::dlclistXml({"dlcpacks:/alpha/", "dlcpacks:\\gamma\\", "dlcpacks:/mpbeach/"}));
         },
         {{1, area, L"Addon packs that are not enabled", L"Beta exist on disk but not in dlclist.xml.", ""},
          {0, area, L"dlclist.xml OK (2 custom packs)", L"", ""}}},
        {"packs and an encrypted list in the mods folder",
         [](const TempDir& g) {
             // The archive is where it should be but cannot be read, which is only worth a note:
             // the state of the list is unknown, not wrong.
             writePack(modsPacks(g) / "alpha", models({"a"}));
             testsupport::writeUpdateRpf(g / "mods/update/update.rpf", testsupport::dlclistXml({}), true);
         },
         {{1, area, L"dlclist.xml could not be read",
           L"mods/update/update.rpf is still Rockstar-encrypted. Once it has been edited in OpenIV the check can "
           L"read it.",
           ""}}},
        {"packs and no update.rpf in the mods folder",
         [](const TempDir& g) {
             // The only update.rpf is in the game folder. That does not replace one under mods,
             // and since a pack is waiting to be loaded this is a finding of the highest severity.
             writePack(gamePacks(g) / "alpha", models({"a"}));
             testsupport::writeUpdateRpf(g / "update/update.rpf", testsupport::dlclistXml({}), true);
         },
         {{3, area, L"mods/update/update.rpf is missing",
           L"There are addon packs but no update.rpf in the mods folder. Without it dlclist.xml cannot be changed "
           L"and the addon vehicles are not loaded.",
           ""}}},
    };
    for (const auto& c : cases) {
        TempDir game;
        c.make(game);
        std::vector<Row> list;
        for (const Row& r : packRows(game.path()))
            if (r.area == area) list.push_back(r);
        EXPECT_EQ(list, c.rows) << c.what;
    }
}

TEST(ConflictElsTest, ModelsOfEveryPackCountEncryptedOnesCannot) {
    TempDir game;
    game.write("ELS.asi", "MZ");
    writePack(modsPacks(game) / "enabled", models({"Ranger"}));
    // The list does not name this pack, and its model still counts as installed: the ELS check
    // asks what is on the disk, not what is enabled.
    writePack(modsPacks(game) / "disabled", models({"interceptor"}));
    // Its models cannot be read, so locked.xml fits no known vehicle, although a pack of that name
    // is there.
    writePack(modsPacks(game) / "locked", encryptedPack());
    writeDlcList(game, {"enabled"});
    for (const char* name : {"ranger.xml", "INTERCEPTOR.xml", "locked.xml"}) game.write(std::string("ELS/pack_default/") + name, kValidXml);
    EXPECT_EQ(elsRows(game.path()), (std::vector<Row>{{1, L"ELS", L"ELS configurations for unknown models",
                                                 L"locked.xml. No installed vehicle with that model name was found "
                                                 L"(replacement vehicles in encrypted archives cannot be checked).",
                                                 ""}}));
}

// ---------------------------------------------------------------------------
// The runner

const std::vector<std::string> kSteps = {"Scanning addon packs...", "Checking vehicles...",
                                         "Checking dlclist.xml...", "Checking the install ledger...",
                                         "Checking plugins...",     "Checking ASI files...",
                                         "Checking ELS..."};

TEST(ConflictRunnerTest, StepsStopFlagAndErrors) {
    TempDir game;
    // Damage for step 4 and, on the next line, a missing ELS folder for step 7: two findings far
    // apart, which show both the order and where a stopped run ends.
    game.write(".vintrel/installs.json", "damaged");
    game.write("ELS.asi", "MZ");
    std::atomic<bool> stop{false};
    std::vector<std::string> seen;

    // A whole run: every step in order, findings in step order.
    ConflictCheckRun run = ConflictChecker(game.path()).runConflictChecks(
        [&](const std::string& text) { seen.push_back(text); }, stop);
    EXPECT_TRUE(run.error.isOk());
    EXPECT_FALSE(run.stopped);
    EXPECT_EQ(seen, kSteps);
    ASSERT_EQ(run.findings.size(), 2u);
    EXPECT_EQ(run.findings[0].title, L"installs.json is damaged");
    EXPECT_EQ(run.findings[1].title, L"The ELS folder is missing");

    // The flag set during step 3 lets step 3 finish and ends the run there.
    seen.clear();
    run = ConflictChecker(game.path()).runConflictChecks(
        [&](const std::string& text) {
            seen.push_back(text);
            // Set from inside the progress call, at a known point of the run and on the same
            // thread, so the test needs no timing.
            if (text == "Checking dlclist.xml...") stop = true;
        },
        stop);
    EXPECT_TRUE(run.stopped);
    // The flag is looked at between steps, so the fourth text never comes. The ledger's damage
    // belongs to that step, and the findings stay empty.
    EXPECT_EQ(seen, std::vector<std::string>(kSteps.begin(), kSteps.begin() + 3));
    EXPECT_TRUE(run.findings.empty());

    // Set during step 7 it changes nothing.
    stop = false;
    seen.clear();
    run = ConflictChecker(game.path()).runConflictChecks(
        [&](const std::string& text) {
            seen.push_back(text);
            if (text == "Checking ELS...") stop = true;
        },
        stop);
    // No step follows the seventh, so the run counts as whole and keeps both findings.
    EXPECT_FALSE(run.stopped);
    EXPECT_EQ(seen, kSteps);
    EXPECT_EQ(run.findings.size(), 2u);

    // No progress callable: a failure at the first step.
    stop = false;
    // The mistake comes back as the run's error and not as an exception out of the call.
    run = ConflictChecker(game.path()).runConflictChecks(nullptr, stop);
    EXPECT_FALSE(run.error.isOk());
    EXPECT_TRUE(run.findings.empty());
}

TEST(ConflictRunnerTest, AFailingListingEndsTheRunWithItsError) {
    TempDir game;
    // Step 4 gives a finding before step 5 fails, so there is something that the failure has to
    // discard.
    game.write(".vintrel/installs.json", "damaged");
    game.write("plugins/A.dll", "MZ");
    // The wrapper passes calls on to the real file operations and fails where it is told to.
    fileops::WindowsFileOps real;
    testsupport::FaultyFileOps faulty(real);
    // Every listing of the plugins' folders fails.
    faulty.failAt(fileops::Slot::listFolder, 1, fileops::Status::fromWin32(fileops::Op::listFolder, 5), true);
    std::atomic<bool> stop{false};
    std::vector<std::string> seen;
    const ConflictCheckRun run = ConflictChecker(faulty, game.path()).runConflictChecks(
        [&](const std::string& text) { seen.push_back(text); }, stop);
    // The error arrives with its system code and the path of the folder, so the user can be told
    // what could not be read.
    EXPECT_EQ(testsupport::winErrorOf(run.error), 5);
    EXPECT_EQ(run.error.path, game / "plugins");
    EXPECT_TRUE(run.findings.empty());  // the ledger's finding is dropped with the run
    // Five texts: the plugin step was announced and then failed, and the ASI and ELS steps were
    // not begun.
    EXPECT_EQ(seen, std::vector<std::string>(kSteps.begin(), kSteps.begin() + 5));
}


// A game folder with something for every step, made by a list of steps that
// can run in any order.
std::vector<std::function<void(const TempDir&)>> richFolderSteps() {
    // No step needs what another one made, and no two write the same file; that is what allows the
    // reversed order later. The ledger and the file it records are therefore made in one step.
    return {
        [](const TempDir& g) { writePack(gamePacks(g) / "Shared", models({"old"})); },
        [](const TempDir& g) { writePack(modsPacks(g) / "shared", models({"Adder", "sultan"})); },
        [](const TempDir& g) { writePack(modsPacks(g) / "zeta", models({"adder"})); },
        [](const TempDir& g) { writePack(modsPacks(g) / "Omega", models({"sultan"})); },
        [](const TempDir& g) { writePack(modsPacks(g) / "locked", encryptedPack()); },
        [](const TempDir& g) { g.write("mods/update/x64/dlcpacks/empty/content.xml", "<x/>"); },
        [](const TempDir& g) { writeDlcList(g, {"shared", "zeta", "Omega", "gone", "zeta"}); },
        [](const TempDir& g) {
            g.write("scripts/a.dll", "1");
            writeLedger(g, {install(kA, "First", {{"scripts/a.dll", 1, ""}, {"scripts/b.dll", 1, ""}}),
                            install(kB, "Second", {{"scripts/a.dll", 2, kA}})});
        },
        [](const TempDir& g) { g.write("plugins/Callout.dll", "Corvane"); },
        [](const TempDir& g) { g.write("plugins/Backup.dll", "Corvane"); },
        [](const TempDir& g) { writeDll(g / "plugins/Corvane/One.dll", "Same"); },
        [](const TempDir& g) { writeDll(g / "plugins/Corvane/Two.dll", "same"); },
        [](const TempDir& g) { g.write("dinput8.dll", "x"); },
        [](const TempDir& g) { writeDll(g / "version.dll", "", {{"FileDescription", "ASI Loader"}}); },
        [](const TempDir& g) { writeDll(g / "b.asi", "Trainer"); },
        [](const TempDir& g) { writeDll(g / "A.asi", "trainer"); },
        [](const TempDir& g) { g.write("ELS.asi", "MZ"); },
        [](const TempDir& g) { g.write("ELS/pack_default/Sultan.xml", kValidXml); },
        [](const TempDir& g) { g.write("ELS/pack_default/zz.xml", "<broken"); },
        [](const TempDir& g) { g.write("ELS/pack_default/Aa.xml", kValidXml); },
    };
}

// The rows of all areas from a complete run, where runArea would narrow them down.
std::vector<Row> runRows(const fs::path& game) {
    std::atomic<bool> stop{false};
    const ConflictCheckRun run = ConflictChecker(game).runConflictChecks([](const std::string&) {}, stop);
    EXPECT_TRUE(run.error.isOk());
    return rows(run.findings);
}

TEST(ConflictRunnerTest, FixedOrderOverRunsAndRecreatedFolders) {
    TempDir first;
    // The steps leave several findings in most areas, so the order is tested within areas as well
    // as between them.
    for (const auto& step : richFolderSteps()) step(first);
    const std::vector<Row> once = runRows(first.path());
    std::vector<std::wstring> titles;
    // Area and title together are enough to fix the order; the details that depend on sorting are
    // checked one by one below.
    for (const Row& r : once) titles.push_back(r.area + L": " + r.title);
    EXPECT_EQ(titles, (std::vector<std::wstring>{
                          L"Vehicles: Addon packs exist in both the game folder and the mods folder",
                          L"Vehicles: Model name 'adder' exists in several addon packs",
                          L"Vehicles: Model name 'sultan' exists in several addon packs",
                          L"Vehicles: Addon folders without dlc.rpf",
                          L"Vehicles: Encrypted dlc.rpf files could not be checked",
                          L"dlclist: dlclist.xml points to packs that are missing",
                          L"dlclist: Duplicate lines in dlclist.xml",
                          L"dlclist: Addon packs that are not enabled",
                          L"Installations: Second overwrote files from First",
                          L"Installations: First: files are missing",
                          L"Installations: Second: files changed after installation",
                          L"Plugins: Corvane plugins are in the wrong folder",
                          L"Plugins: The same plugin exists several times in plugins/Corvane",
                          L"ASI: Several ASI loaders",
                          L"ASI: The same ASI exists several times",
                          L"ELS: ELS configuration that is not valid XML",
                          L"ELS: ELS configurations for unknown models",
                      }));
    // Omega comes before shared, and the pack zeta, which has no sultan, is not named.
    EXPECT_EQ(once[2].detail, L"Packs: Omega, shared. Only one of them is loaded - often with the wrong "
                              L"handling/textures or a crash. Remove or disable all but one.");
    // Both are on the disk without a line in the list: one has no dlc.rpf, and the other is
    // encrypted.
    EXPECT_EQ(once[7].detail, L"empty, locked exist on disk but not in dlclist.xml.");
    // Callout.dll was made first and yet comes second, since the names are sorted.
    EXPECT_EQ(once[11].detail, L"Backup.dll, Callout.dll are in plugins/ but belong in plugins/Corvane/.");
    EXPECT_EQ(once[14].detail, L"A.asi, b.asi (InternalName: trainer).");
    // Sultan.xml is missing from the names because the pack shared has that model. The broken
    // zz.xml is here and in the row before.
    EXPECT_EQ(once[16].detail.substr(0, 14), L"Aa.xml, zz.xml");
    // A second run over the untouched folder shows that the checks neither change it nor depend on
    // chance.
    EXPECT_EQ(runRows(first.path()), once);

    // The same folder made again in the opposite order gives the same rows.
    TempDir second;
    auto steps = richFolderSteps();
    // The order of creation can change the order in which a file system lists a folder, so rows
    // that follow the listing would differ here.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)(second);
    EXPECT_EQ(runRows(second.path()), once);
}

TEST(ConflictRunnerTest, StopDuringTheDlcListStepKeepsTheFirstThreeSteps) {
    TempDir game;
    for (const auto& step : richFolderSteps()) step(game);
    std::atomic<bool> stop{false};
    const ConflictCheckRun run = ConflictChecker(game.path()).runConflictChecks(
        [&](const std::string& text) {
            if (text == "Checking dlclist.xml...") stop = true;
        },
        stop);
    EXPECT_TRUE(run.stopped);
    // Five Vehicles rows and three about dlclist.xml, the first eight titles of the whole run. A
    // stopped run keeps what its finished steps have found, unlike one that fails.
    ASSERT_EQ(run.findings.size(), 8u);
    EXPECT_EQ(run.findings.back().title, L"Addon packs that are not enabled");
}

}  // namespace
