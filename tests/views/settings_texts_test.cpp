// The Settings view's logic without a window: the record shown in the
// controls and read back, the refusals of Save in their order with both
// nestings of the folders (letter case, links, siblings), and the storage
// line and "Remove now..." on a snapshot folder with a "_repair" folder.
#include "views/settings_texts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "foundation/translations.h"
#include "game/gamedir.h"
#include "repair/safety_pruning.h"
#include "support/game_fixture.h"
#include "support/tempdir.h"

using namespace settingsview;
namespace fs = std::filesystem;

namespace {

// Turns a wxString into UTF-8 bytes, so expectations compare plain std::string values and a failed
// check prints readable text.
std::string s(const wxString& w) { return w.utf8_string(); }

// The position of a code here is the entry index of the language control: "sv" is entry 2, and 3
// is the first index past the end.
const std::vector<std::string> kCodes = {"", "en", "sv"};

}  // namespace

TEST(SettingsTexts, FolderStateWords) {
    EXPECT_EQ(s(describeGameFolder(gamedir::kMissing)), "No game folder selected");
    EXPECT_EQ(s(describeGameFolder(gamedir::kNotGameFolder)), "Not a GTA V folder");
    EXPECT_EQ(s(describeGameFolder(gamedir::kLegacy)), "GTA V Legacy");
    EXPECT_EQ(s(describeGameFolder(gamedir::kEnhanced)), "GTA V Enhanced - not supported");
    // 77 is none of the folder kinds used above. A kind the function does not know gets the same
    // words as a missing folder.
    EXPECT_EQ(s(describeGameFolder(77)), "No game folder selected");
    // The end of the line uses the same words for the kind as describeGameFolder gives, so a
    // change to that wording breaks this check too.
    EXPECT_EQ(s(candidateLine("Steam", "/games/GTA V", gamedir::kLegacy)), "[Steam] /games/GTA V  -  GTA V Legacy");
}

TEST(SettingsTexts, RecordToControlsAndBack) {
    // Each row goes from stored values to controls and back. Days outside 1 to 365 show as 30 (0,
    // 366 and -4 do, 365 stays), and only the exact text "light" selects theme 1. The way back is
    // not always the identity: "de" has no entry, so it shows entry 0 and comes back as the empty
    // code.
    struct Case {
        std::string language;
        std::int32_t days;
        std::string theme;
        int languageIndex, shownDays, themeIndex;
        std::string languageBack, themeBack;
    } cases[] = {
        {"sv", 7, "light", 2, 7, 1, "sv", "light"},
        {"", 30, "dark", 0, 30, 0, "", "dark"},
        {"de", 0, "Light", 0, 30, 0, "", "dark"},     // unknown language: system default; case counts in the theme
        {"en", 366, "LIGHT", 1, 30, 0, "en", "dark"},
        {"sv", -4, "", 2, 30, 0, "sv", "dark"},
        {"en", 365, "light ", 1, 365, 0, "en", "dark"},
    };
    for (const Case& c : cases) {
        settings::SettingsValues v;
        v.gameDir = "/games/GTA V";
        v.snapshotDir = "/data/snaps";
        // The two snapshot flags get opposite values, so a mix-up between them on the way to the
        // controls or back fails the checks below.
        v.snapshotBeforeInstall = false;
        v.safetySnapshotBeforeRestore = true;
        v.repairSnapshotDays = c.days;
        v.language = c.language;
        // A key with a two-byte UTF-8 letter shows that both conversions keep UTF-8; with ASCII
        // alone a wrong encoding would pass unseen. The escape ends before "y" because that is no
        // hex digit.
        v.apiKey = "K\xC3\xA4y";
        v.theme = c.theme;
        const Controls k = controlsFromValues(v, kCodes);
        EXPECT_EQ(k.language, c.languageIndex) << c.language;
        EXPECT_EQ(k.days, c.shownDays) << c.days;
        EXPECT_EQ(k.theme, c.themeIndex) << c.theme;
        EXPECT_EQ(s(k.gameDir), "/games/GTA V");
        // Built from the controls alone, without the original record. Whatever the controls could
        // not show is therefore lost here.
        const settings::SettingsValues back = valuesFromControls(k, kCodes);
        EXPECT_EQ(back.gameDir, v.gameDir);
        EXPECT_EQ(back.snapshotDir, v.snapshotDir);
        EXPECT_EQ(back.snapshotBeforeInstall, false);
        EXPECT_EQ(back.safetySnapshotBeforeRestore, true);
        // Compared with the days shown, not the days stored: a record with 366 days comes back as
        // 30.
        EXPECT_EQ(back.repairSnapshotDays, c.shownDays);
        EXPECT_EQ(back.language, c.languageBack);
        EXPECT_EQ(back.apiKey, v.apiKey);
        EXPECT_EQ(back.theme, c.themeBack);
    }
    // Several entries with one code: the last one; no selection: the system default.
    Controls k = controlsFromValues(settings::SettingsValues{}, {"", "sv", "sv"});
    EXPECT_EQ(k.language, 0);
    settings::SettingsValues sv;
    sv.language = "sv";
    // "sv" stands at positions 1 and 2 of this list, and the later one is selected.
    EXPECT_EQ(controlsFromValues(sv, {"", "sv", "sv"}).language, 2);
    // -1 is wxNOT_FOUND, which a wxChoice reports when nothing is selected. Used as an index it
    // would reach outside the list of codes.
    k.language = -1;
    EXPECT_EQ(valuesFromControls(k, kCodes).language, "");
    // Equal to the size of kCodes, so this is the nearest index that is too large; a bound check
    // that is off by one would fail here.
    k.language = 3;
    EXPECT_EQ(valuesFromControls(k, kCodes).language, "");
}

TEST(SettingsTexts, SaveRefusalsInTheirOrder) {
    testsupport::TempDir tmp;
    const fs::path game = tmp / "GTA V";
    fs::create_directories(game);
    fs::create_directories(tmp / "real snaps");
    // The links give the same folders a second path. "game link/snaps" shares no name prefix with
    // "GTA V", so its nesting is found only when links are resolved before the paths are compared.
    fs::create_symlink(game, tmp / "game link");
    fs::create_symlink(tmp / "real snaps", tmp / "snaps link");
    const std::string enhanced =
        "This folder contains GTA V Enhanced. This version of Vintrel only supports GTA V Legacy.";
    const std::string notGame =
        "This is not a GTA V folder: it must contain GTA5.exe and the game's 'update' or 'x64' folder.";
    const std::string days = "Choose how many days to keep safety snapshots of changes: 1 to 365.";
    const std::string noSnaps = "Choose a snapshot folder.";
    const std::string snapsInside = "The snapshot folder must not be inside the game folder.";
    const std::string gameInside = "The game folder must not be inside the snapshot folder.";
    // The rows follow the order of the checks: kind, days, a missing snapshot folder, then the
    // nesting. The early rows break several rules at once, and only the first broken one may be
    // reported: kEnhanced with 0 days and no snapshot folder names the edition.
    struct Case {
        // Handed to checkForSave rather than read from the disk, which is why the empty folder
        // made above can stand for a Legacy installation.
        int kind;
        fs::path gameDir;
        // Snapshot folders in the rows need not exist. "GTA V/x/../../GTA V2" has no "x" on the
        // disk, yet its dot parts must be worked out: it leads to "GTA V2" beside the game and is
        // accepted, although its text begins with the game's path.
        fs::path snapshotDir;
        std::int32_t days;
        // Empty means the folders and days are accepted.
        std::string refusal;
    } cases[] = {
        {gamedir::kEnhanced, game, "", 0, enhanced},  // the kind first, before days and folders
        {gamedir::kMissing, "", "", 0, notGame},
        {gamedir::kNotGameFolder, game, "", 30, notGame},
        {gamedir::kLegacy, game, "", 366, days},
        {gamedir::kLegacy, game, "", 0, days},
        {gamedir::kLegacy, game, "", 30, noSnaps},
        {gamedir::kLegacy, game, game, 30, snapsInside},  // equal folders count as inside
        {gamedir::kLegacy, game, game / "snaps", 30, snapsInside},
        {gamedir::kLegacy, game, tmp / "gta v" / "snaps", 30, snapsInside},  // other letter case
        {gamedir::kLegacy, game, tmp / "game link" / "snaps", 30, snapsInside},  // through a link
        {gamedir::kLegacy, game, game / "x" / ".." / ".." / "GTA V2", 30, ""},
        {gamedir::kLegacy, game, tmp / "GTA V2", 30, ""},  // a sibling whose name begins with the game's
        {gamedir::kLegacy, game, tmp / "real snaps", 30, ""},
        {gamedir::kLegacy, tmp / "real snaps" / "GTA V", tmp / "real snaps", 30, gameInside},
        {gamedir::kLegacy, tmp / "snaps link" / "GTA V", tmp / "real snaps", 30, gameInside},
        {gamedir::kLegacy, game, tmp.path(), 30, gameInside},
    };
    for (const Case& c : cases) {
        settings::SettingsValues v;
        v.gameDir = c.gameDir;
        v.snapshotDir = c.snapshotDir;
        v.repairSnapshotDays = c.days;
        const SaveCheck check = checkForSave(v, c.kind);
        EXPECT_EQ(s(check.refusal), c.refusal) << c.gameDir << " | " << c.snapshotDir;
    }
    // Accepted folders are stored canonical: the link resolved, no dot parts.
    settings::SettingsValues v;
    // Appending an empty part adds a trailing separator, so this path differs from the canonical
    // one both by the link and by its ending.
    v.gameDir = tmp / "game link" / "";
    v.snapshotDir = game / ".." / "real snaps" / "new";
    const SaveCheck check = checkForSave(v, gamedir::kLegacy);
    // Stops the test on a refusal, since the stored values compared below are about an accepted
    // Save.
    ASSERT_TRUE(check.refusal.empty()) << s(check.refusal);
    EXPECT_EQ(check.values.gameDir, fs::canonical(game));
    // "new" does not exist yet, and fs::canonical throws for a missing path. The expected value
    // therefore resolves only the existing parent and appends the last part unchanged.
    EXPECT_EQ(check.values.snapshotDir, fs::canonical(tmp / "real snaps") / "new");
}

// Save's answer from its worker: dropped when any one entry changed or the
// view was left meanwhile, then the wait box, the refusal, or storing.
TEST(SettingsTexts, SaveAnswerIsDroppedForAnyChangedEntryThenWaitRefuseOrStore) {
    // Fields not set here keep their defaults, and the rows below rely on that: the edits to the
    // two flags, the days and the theme count as changes only while the defaults differ from them.
    // If the default became 31 days, the "days" row would yield Store.
    SaveAnswer answer;
    answer.asked.gameDir = "/games/GTA V";
    answer.asked.snapshotDir = "/data/snaps";
    answer.asked.language = "sv";
    answer.asked.apiKey = "key";
    const wxString wait = "Wait until the running snapshot task has finished.";
    // A changed entry outranks a wait reason, and a wait reason outranks a refusal: "game folder"
    // has a wait reason and is still dropped, and "a task began, refused too" waits. Paths are
    // compared as entered, so "/data/snaps/" differs from "/data/snaps".
    struct Case {
        const char* what;
        // Changes the copy that plays the view's entries at the time the answer arrives.
        std::function<void(settings::SettingsValues&)> edit;
        // Passed to saveStep separately from the answer, because a task may have begun after the
        // folders were read.
        wxString waitReason;
        wxString refusal;
        SaveStep step;
    } cases[] = {
        {"nothing changed", [](settings::SettingsValues&) {}, "", "", SaveStep::Store},
        {"refused", [](settings::SettingsValues&) {}, "", "Choose a snapshot folder.", SaveStep::Refuse},
        {"a task began", [](settings::SettingsValues&) {}, wait, "", SaveStep::Wait},
        {"a task began, refused too", [](settings::SettingsValues&) {}, wait, "refused", SaveStep::Wait},
        {"game folder", [](settings::SettingsValues& v) { v.gameDir = "/games/GTA"; }, wait, "", SaveStep::Drop},
        {"snapshot folder", [](settings::SettingsValues& v) { v.snapshotDir = "/data/snaps/"; }, "", "",
         SaveStep::Drop},
        {"before install", [](settings::SettingsValues& v) { v.snapshotBeforeInstall = false; }, "", "",
         SaveStep::Drop},
        {"before restore", [](settings::SettingsValues& v) { v.safetySnapshotBeforeRestore = false; }, "", "",
         SaveStep::Drop},
        {"days", [](settings::SettingsValues& v) { v.repairSnapshotDays = 31; }, "", "", SaveStep::Drop},
        {"language", [](settings::SettingsValues& v) { v.language = "en"; }, "", "", SaveStep::Drop},
        {"key", [](settings::SettingsValues& v) { v.apiKey = "key2"; }, "", "", SaveStep::Drop},
        {"theme", [](settings::SettingsValues& v) { v.theme = "light"; }, "", "", SaveStep::Drop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings::SettingsValues now = answer.asked;
        c.edit(now);
        EXPECT_EQ(sameEntries(answer.asked, now), c.step != SaveStep::Drop);
        // Works on a copy, so the refusal of one row does not stay in the answer shared by the
        // rows.
        SaveAnswer a = answer;
        a.check.refusal = c.refusal;
        EXPECT_EQ(saveStep(a, now, c.waitReason), c.step);
    }
}

// Save's worker reads the game folder's kind for the checks and makes
// nothing: an answer may still be dropped.
TEST(SettingsTexts, SaveReadTakesTheKindFromTheDiskAndMakesNothing) {
    testsupport::TempDir tmp;
    const fs::path game = tmp / "GTA V";
    testsupport::makeGameFolder(game, {});
    fs::create_directories(tmp / "plain");
    const std::string notGame =
        "This is not a GTA V folder: it must contain GTA5.exe and the game's 'update' or 'x64' folder.";
    // Each row names a snapshot folder of its own, so a folder made by one row could not be
    // mistaken for the work of another.
    struct Case {
        const char* what;
        fs::path gameDir, snapshotDir;
        std::string refusal;
    } cases[] = {
        {"a new snapshot folder", game, tmp / "new" / "snaps", ""},
        {"inside the game folder", game, game / "snaps", "The snapshot folder must not be inside the game folder."},
        {"not a game folder", tmp / "plain", tmp / "new2", notGame},
        {"a missing game folder", tmp / "gone", tmp / "new3", notGame},
        {"no game folder", "", tmp / "new4", notGame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings::SettingsValues v;
        v.gameDir = c.gameDir;
        v.snapshotDir = c.snapshotDir;
        // Takes only the entries and no kind, unlike checkForSave, so the refusals for "plain" and
        // "gone" must come from looking at the disk.
        const SaveAnswer answer = readForSave(v);
        EXPECT_EQ(s(answer.check.refusal), c.refusal);
        // The answer keeps the entries exactly as they were given, beside the canonical ones in
        // check.values. saveStep compares the former with the view, so storing canonical paths
        // there would make an unchanged view look edited.
        EXPECT_TRUE(sameEntries(answer.asked, v));
        EXPECT_FALSE(fs::exists(c.snapshotDir));
        if (c.refusal.empty()) EXPECT_EQ(answer.check.values.gameDir, fs::canonical(game));
    }
}

// "Remove now..." with the storage read for it.
TEST(SettingsTexts, RemoveNowStepAfterTheStorageRead) {
    // Left at its defaults, with ok false. Its count is no more than that of the empty storage, so
    // ok alone tells "could not be read" from "nothing there".
    repair::SnapshotStorage unreadable;
    repair::SnapshotStorage empty;
    empty.ok = true;
    repair::SnapshotStorage two;
    two.ok = true;
    two.count = 2;
    two.bytes = 4096;
    struct Case {
        const char* what;
        // The snapshot folder in force when the answer arrives; the storage was read for
        // "/data/snaps". A difference drops the answer before ok or count matters, so no message
        // about an abandoned folder appears.
        fs::path folderNow;
        repair::SnapshotStorage storage;
        PruneStep step;
    } cases[] = {
        {"some to remove", "/data/snaps", two, PruneStep::Ask},
        {"none", "/data/snaps", empty, PruneStep::Nothing},
        {"unreadable", "/data/snaps", unreadable, PruneStep::Unreadable},
        {"another folder saved", "/data/other", two, PruneStep::Drop},
        {"another folder saved, unreadable", "/data/other", unreadable, PruneStep::Drop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pruneStep("/data/snaps", c.folderNow, c.storage), c.step);
    }
}

TEST(SettingsTexts, StorageLineAndRemoveNowOnRepairFolders) {
    testsupport::TempDir tmp;
    const fs::path snaps = tmp / "snaps";
    fs::create_directories(snaps);
    // The snapshot folder exists but has no "_repair" folder yet. That is a successful read of
    // nothing, not a failed one.
    EXPECT_EQ(s(storageText(repair::repairSnapshotStorage(snaps))), "Stored: 0 (0 B)");
    tmp.write("snaps/_repair/not-a-snapshot/notes.txt", "someone else's file");
    const repair::SnapshotStorage storage = repair::repairSnapshotStorage(snaps);
    ASSERT_TRUE(storage.ok);
    // The count goes by the folder under "_repair": this one holds only a text file and is still
    // counted.
    EXPECT_EQ(storage.count, 1u);
    // rfind with position 0 matches only at the start of the text. The size after the bracket is
    // left open.
    EXPECT_EQ(s(storageText(storage)).rfind("Stored: 1 (", 0), 0u) << s(storageText(storage));
    EXPECT_NE(s(pruneQuestion(storage)).find("holds 1 safety snapshots of plugin changes and AI repairs"),
              std::string::npos);
    // A folder that is no safety snapshot of a change is kept, and the result says so.
    tmp.write("game/GTA5.exe", "exe");
    // GTA5.exe together with an "update" folder is what Save's refusal text asks of a game folder.
    tmp.write("game/update/update.rpf", "rpf");
    repair::RunOptions options;
    const repair::PruneRun run = repair::pruneSnapshots(tmp / "game", snaps, -1, options);
    const std::string text = repair::describePrune(run);
    // The folder counted as 1 by the storage line is kept here, so that line is no promise of how
    // many folders pruning removes.
    EXPECT_NE(text.find("Kept: 1"), std::string::npos) << text << " / " << run.message;
    EXPECT_NE(text.find("Removed: 0"), std::string::npos) << text;
    // Looks at the disk as well, since the text alone would not show a file that was deleted and
    // reported as kept.
    EXPECT_TRUE(fs::exists(snaps / "_repair" / "not-a-snapshot" / "notes.txt"));
    EXPECT_EQ(s(storageText(repair::SnapshotStorage{})), "Stored: could not be read");
}

TEST(SettingsTexts, SwedishCatalogueKeepsEveryEntryAndIsOffered) {
    const fs::path lang = fs::path(VINTREL_SOURCE_DIR) / "lang";
    std::string po;
    {
        // Binary mode keeps the bytes as they are on every platform, and the inner scope closes
        // the file before parsing.
        std::ifstream in(lang / "sv.po", std::ios::binary);
        po.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A file that cannot be opened leaves the text empty without an exception, so it has to be
    // caught here.
    ASSERT_FALSE(po.empty());
    std::size_t ids = 0;
    // Counts only matches at the start of a line, which leaves out obsolete entries written as "#~
    // msgid". Plural lines begin with "msgid_plural" and do not match. The test for position 0
    // comes first so that po[at - 1] is never read before the text.
    for (std::size_t at = po.find("msgid \""); at != std::string::npos; at = po.find("msgid \"", at + 1))
        if (at == 0 || po[at - 1] == '\n') ++ids;
    std::string mo;
    ASSERT_TRUE(parsePoCatalog(po, mo));
    // The count read next occupies bytes 8 to 11.
    ASSERT_GE(mo.size(), 12u);
    // A MO file holds its number of strings at offset 8, read here with the lowest byte first: 2C
    // 01 00 00 gives 300. Each char is made unsigned before the shift, as a signed one from 0x80
    // up would spread its sign bits, and the top byte is widened so that its shift does not
    // overflow an int.
    const std::uint32_t count = static_cast<std::uint8_t>(mo[8]) | (static_cast<std::uint8_t>(mo[9]) << 8) |
                                (static_cast<std::uint8_t>(mo[10]) << 16) |
                                (static_cast<std::uint32_t>(static_cast<std::uint8_t>(mo[11])) << 24);
    EXPECT_EQ(count, ids);  // the header entry included: none dropped for its conversions
    TranslationSources sources;
    sources.langFolder = lang;
    // Keeps the result independent of language packs, so Swedish has to be offered without one.
    sources.packsFolder = fs::path(VINTREL_SOURCE_DIR) / "no-packs-here";
    bool offered = false;
    for (const SelectableLanguage& l : availableLanguages(sources))
        if (l.code == "sv" && l.displayName == "Svenska") offered = true;
    EXPECT_TRUE(offered);
}
