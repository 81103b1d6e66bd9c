// The Plugins view's texts and decisions, and the plugin install from a
// file, without a window.
#include <gtest/gtest.h>

#include <fstream>

#include "support/tempdir.h"
#include "ui/theme.h"
#include "install/plugin_update.h"
#include "views/plugin_panel.h"
#include "views/rpf_viewer_dialog.h"

namespace {

namespace fs = std::filesystem;

// Every expected text below is compared as UTF-8 bytes, so characters outside ASCII do not depend
// on the locale the tests run in.
std::string s(const wxString& text) { return text.ToStdString(wxConvUTF8); }

// The file name gets ".dll" whatever the path ends in, so a path such as Plain.asi or
// Off.dll.disabled differs from it on purpose or without harm. Version, latest version and
// category keep their defaults until a test sets them.
PluginInfo plugin(const std::string& name, const fs::path& path, bool enabled, bool update = false) {
    PluginInfo p;
    p.name = name;
    p.fileName = name + ".dll";
    p.path = path;
    p.enabled = enabled;
    p.updateAvailable = update;
    return p;
}

TEST(PluginViewText, RowsAndTones) {
    const fs::path game = "/games/GTA";
    // The keys are paths below the game folder with forward slashes, the same form
    // requirementNotes returns. Off.dll has a note too, so the disabled row below proves that a
    // note is left out there.
    const std::map<std::string, std::string> notes = {{"plugins/Noted.dll", "needs X (missing)"},
                                                      {"plugins/Off.dll", "needs Y (missing)"}};
    PluginInfo noted = plugin("Noted", game / "plugins/Noted.dll", true);
    noted.version = "1.2";
    noted.category = 1;
    const auto a = pluginview::rowTexts(noted, notes, game);
    EXPECT_EQ(s(a.version), "1.2");
    // No latest version was set, which shows as a dash and not as an empty cell.
    EXPECT_EQ(s(a.latest), "-");
    EXPECT_EQ(s(a.category), "RAGEPlugin");
    EXPECT_EQ(s(a.status), "Enabled - needs X (missing)");
    // The expected path is joined by fs::path because the separator shown is the system's own,
    // unlike the forward slash in the note's key.
    EXPECT_EQ(s(a.path), (fs::path("plugins") / "Noted.dll").string());
    // A tone of -1 means the row keeps its normal colour. The note alone raises the row to a
    // warning here, as this plugin has no update.
    EXPECT_EQ(a.textTone, -1);
    EXPECT_EQ(a.rowTone, ui::Warning);

    // Disabled with an update: muted text, the warning row, and no note.
    PluginInfo off = plugin("Off", game / "plugins/Off.dll.disabled", false, true);
    off.latestVersion = "2.0";
    off.category = 3;
    const auto b = pluginview::rowTexts(off, notes, game);
    EXPECT_EQ(s(b.status), "Disabled");
    EXPECT_EQ(s(b.latest), "2.0 - update available");
    EXPECT_EQ(s(b.category), "Script");
    EXPECT_EQ(b.textTone, ui::Muted);
    EXPECT_EQ(b.rowTone, ui::Warning);

    // With neither a note nor an update the row has no tone, which shows that the two warnings
    // above come from those and not from being listed.
    const auto c = pluginview::rowTexts(plugin("Plain", game / "Plain.asi", true), notes, game);
    EXPECT_EQ(c.rowTone, -1);
    // A category number without a name falls back to a question mark instead of failing.
    EXPECT_EQ(s(pluginview::categoryText(7)), "?");
}

TEST(PluginViewText, NotesLabelsAndSummaries) {
    // Kind 1 is a reference found in too low a version, so its note carries the wanted version.
    // Kind 0 is a reference that is not there, so its note ends in "(missing)" and needs no
    // version.
    ReferenceProblem older;
    older.kind = 1;
    older.plugin = "plugins/A.dll";
    older.reference = "RAGENativeUI";
    older.wanted = {1, 9, 2, 0};
    ReferenceProblem missing;
    missing.kind = 0;
    missing.plugin = "plugins/A.dll";
    missing.reference = "LSPDFR";
    // Both problems name the same plugin, so they must end up in one entry, joined by a comma in
    // the order given.
    const auto notes = pluginview::requirementNotes({older, missing});
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes.at("plugins/A.dll"), "needs RAGENativeUI 1.9.2.0, needs LSPDFR (missing)");

    const PluginInfo on = plugin("On", "/g/plugins/On.dll", true);
    const PluginInfo off = plugin("Off", "/g/plugins/Off.dll.disabled", false);
    EXPECT_EQ(s(pluginview::toggleLabel(&off)), "Enable");
    EXPECT_EQ(s(pluginview::toggleLabel(&on)), "Disable");
    // A null plugin is allowed and gives the same label as an enabled one.
    EXPECT_EQ(s(pluginview::toggleLabel(nullptr)), "Disable");
    // The text is made from the plugin as it was before the toggle: an enabled one reports
    // "Disabled", a disabled one "Enabled".
    EXPECT_EQ(s(pluginview::toggleDoneText(on)), "Disabled: On (the file is kept as On.dll.disabled)");
    EXPECT_EQ(s(pluginview::toggleDoneText(off)), "Enabled: Off");

    // The parts have a fixed order: the count, then "Cancelled.", then the failures joined by
    // commas. The last two are left out when they do not apply, so 3 of 3 gives just the count.
    struct Case {
        std::size_t updated, total;
        bool cancelled;
        std::vector<std::string> failures;
        const char* text;
    } cases[] = {
        {2, 3, false, {"B (download failed)"}, "2 of 3 plugins updated. Not updated: B (download failed)"},
        {0, 3, true, {}, "0 of 3 plugins updated. Cancelled."},
        {0, 3, true, {"A (cancelled)"}, "0 of 3 plugins updated. Cancelled. Not updated: A (cancelled)"},
        {1, 3, false, {"B", "C (x)"}, "1 of 3 plugins updated. Not updated: B, C (x)"},
        {3, 3, false, {}, "3 of 3 plugins updated."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s(pluginview::updateAllSummary(c.updated, c.total, c.cancelled, c.failures)), c.text);
    // The end of an update check keeps what told that nothing could be checked.
    const std::string noIds = pluginupdate::noIdsText();
    // Here last is the status text shown when the check ended. Of these texts only the one about
    // missing ids outlives a finished check, and a cancel replaces even that one.
    struct CheckCase {
        bool cancelled;
        std::string last;
        std::string text;
    } checks[] = {
        {false, noIds, noIds},
        {false, pluginupdate::doneText(2), "Update check complete."},
        {false, "", "Update check complete."},
        {true, pluginupdate::checkingText("A"), "Cancelled."},
        {true, noIds, "Cancelled."},
    };
    for (const CheckCase& c : checks) EXPECT_EQ(s(pluginview::checkDoneText(c.cancelled, c.last)), c.text) << c.last;
    // Searching backwards from position 0 can match only at the start, so this checks the opening
    // and leaves the rest of the question free to change.
    EXPECT_EQ(s(pluginview::updateAllQuestion({"A", "B"})).rfind("Update these 2 plugins?\n  A\n  B\n\nEach plugin", 0),
              0u);
}

// The view's settings file read on its worker, and what the view does with the read.
TEST(PluginViewSettings, ReadOfTheFileAndWhatIsDoneWithIt) {
    testsupport::TempDir tmp;
    // The unnamed stream closes at the end of this statement, so the file is complete before it is
    // read. Binary mode keeps the line ends as written. "Bad=x" is not a number and must be
    // dropped without losing Foo.
    std::ofstream(tmp / "plugins.ini", std::ios::binary)
        << "[API]\r\nKey=plain key\r\n\r\n[PluginIds]\r\nFoo=12\r\nBad=x\r\n";
    const pluginview::SettingsRead read = pluginview::readSettings(tmp / "plugins.ini");
    EXPECT_EQ(read.file, tmp / "plugins.ini");
    EXPECT_EQ(read.apiKey, "plain key");
    EXPECT_EQ(read.pluginIds, (std::map<std::string, std::int32_t>{{"Foo", 12}}));
    // A missing file is no error: the key and ids are empty, but the path asked for is still
    // returned, as settingsStep compares it with the file in use.
    const pluginview::SettingsRead none = pluginview::readSettings(tmp / "missing.ini");
    EXPECT_EQ(none.file, tmp / "missing.ini");
    EXPECT_TRUE(none.apiKey.empty());
    EXPECT_TRUE(none.pluginIds.empty());

    using Step = pluginview::SettingsStep;
    // The file is judged before the task: a read of a file no longer in use is made again even
    // while a task runs, and only a read of the right file waits for the task.
    struct Case {
        const char* what;
        fs::path fileNow;
        bool taskRunning;
        Step step;
    } cases[] = {
        {"the file asked for", tmp / "plugins.ini", false, Step::Use},
        {"a task runs", tmp / "plugins.ini", true, Step::AfterTask},
        {"another file now", tmp / "other.ini", false, Step::ReadAgain},
        {"another file now, a task runs", tmp / "other.ini", true, Step::ReadAgain},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pluginview::settingsStep(read, c.fileNow, c.taskRunning), c.step) << c.what;
}

TEST(RpfViewerText, LabelsAndSummary) {
    // Sizes from 1024 bytes are shown in rounded KB: 1536 / 1024 = 1.5 becomes 2. An empty file
    // shows no size, and a folder ignores the 12 passed for it.
    EXPECT_EQ(s(rpfview::entryLabel("big.ytd", false, 1536)), "big.ytd (2 KB)");
    EXPECT_EQ(s(rpfview::entryLabel("small.meta", false, 500)), "small.meta (500 B)");
    EXPECT_EQ(s(rpfview::entryLabel("empty.txt", false, 0)), "empty.txt");
    EXPECT_EQ(s(rpfview::entryLabel("common", true, 12)), "common");
    // The literal is split because a hex escape would otherwise swallow the "b" after it as
    // another digit. The control byte and the byte that is not UTF-8 each become one U+FFFD.
    EXPECT_EQ(s(rpfview::displayName(std::string("a\x01" "b\xff" "c", 5))), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
    EXPECT_EQ(s(rpfview::summaryText(7, 12, L"OPEN (OpenIV)", false)),
              "Version: RPF7 | Entries: 12 | Encryption: OPEN (OpenIV)");
    EXPECT_NE(s(rpfview::summaryText(7, 0, L"AES", true)).find("Rockstar-encrypted archive"), std::string::npos);
}

}  // namespace
