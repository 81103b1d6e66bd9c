// The Library view's texts and decisions, without a window.
#include <gtest/gtest.h>

#include "views/installs_texts.h"

namespace {

// Calls the libraryview functions on ledger records built in memory and compares what they return
// with fixed expectations. Text results pass through s(), which converts them to UTF-8, so the
// expected strings can be written as plain bytes, and they are compared whole: a changed blank or
// line break fails. Decisions with many input combinations are tables of inputs and expected
// results walked by one loop. The tests share no state, but within a test later steps can build on
// a record or list that earlier steps filled.
std::string s(const wxString& text) { return text.ToStdString(wxConvUTF8); }

// Every record gets the same id, so tests must tell rows apart by their other fields. Ledger
// fields not set here keep their defaults.
InstallLedger::Installation installation(const std::string& name, InstallType type, const std::string& version,
                                         const std::string& source) {
    InstallLedger::Installation i;
    i.id = "20250101_120000_abcd";
    i.name = name;
    i.type = type;
    i.version = version;
    i.source = source;
    return i;
}

// Two rows that differ in every text go through one table. An empty search, type or group sets no
// condition, which the first case shows with all three empty.
TEST(LibraryViewText, SearchAndFilters) {
    const auto els = libraryview::rowTexts(installation("lights", InstallType::elsConfig, "", "C:/x.zip"), "");
    const auto car = libraryview::rowTexts(installation("My Car", InstallType::addonVehicle, "1.2", "https://a.test/"),
                                           "TRAFFIC unit");
    // An empty version becomes "-" in the row text. The search looks at the shown text, so "-"
    // finds this row although the ledger holds an empty string.
    EXPECT_EQ(s(els.version), "-");
    // The search ignores case and finds parts of a text, while the type and group filters need the
    // exact text. For example, "traffic" as a search finds the group "TRAFFIC unit", but "traffic
    // unit" as a group filter does not. A row without a group is hidden as soon as a group filter
    // is set.
    struct Case {
        const libraryview::RowTexts* row;
        const char* search;
        const char* type;
        const char* group;
        bool shown;
    } cases[] = {
        {&els, "", "", "", true},
        {&els, "-", "", "", true},            // an installation without a version
        {&car, "-", "", "", false},
        {&els, "ELS", "", "", true},          // the type label, any case
        {&els, "LIGHTS", "", "", true},       // the name, any case
        {&car, "traffic", "", "", true},      // the group
        {&car, "a.test", "", "", true},       // the source
        {&car, "my car ", "", "", false},     // not trimmed: the trailing blank must match
        {&car, "my ", "", "", true},
        {&car, "", "Addon vehicle", "", true},
        {&car, "", "addon vehicle", "", false},  // the type filter compares exactly
        {&car, "", "", "TRAFFIC unit", true},
        {&car, "", "", "traffic unit", false},
        {&els, "", "", "TRAFFIC unit", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(libraryview::matches(*c.row, c.search, c.type, c.group), c.shown)
            << s(c.row->name) << " / '" << c.search << "' / " << c.type << " / " << c.group;
}

TEST(LibraryViewText, GroupCleaning) {
    // Control characters become blanks, the ends are trimmed and the length is limited to 40. The
    // fourth case fixes the order: 37 digits and 3 of the 4 blanks fill the 40, and trimming after
    // the cut leaves 37 digits. Shortening the run of blanks first would let "89" in. The literal
    // "a\x7f" "b\x01" is split because a hex escape would otherwise take the b as a further digit.
    struct Case {
        const char* typed;
        const char* stored;
    } cases[] = {
        {"  Traffic\tUnit  ", "Traffic Unit"},
        {"   ", ""},
        {"a\x7f" "b\x01", "a b"},
        {"0123456789012345678901234567890123456    89ABCDEF", "0123456789012345678901234567890123456"},
        {"0123456789012345678901234567890123456789ABCDE", "0123456789012345678901234567890123456789"},
    };
    for (const Case& c : cases) EXPECT_EQ(s(libraryview::cleanGroup(c.typed)), c.stored) << c.typed;
    // The key must have the form of an installation id. Empty text, path separators and a suffix
    // in capitals are refused, even when the text begins with a valid id.
    EXPECT_TRUE(libraryview::groupKeyAllowed("20250101_120000_abcd"));
    for (const char* id : {"", "../Theme", "a/b", "20250101_120000_abcd/x", "20250101_120000_ABCD"})
        EXPECT_FALSE(libraryview::groupKeyAllowed(id)) << id;
}

TEST(LibraryViewText, CheckTexts) {
    std::vector<InstallLedger::FileCheck> checks;
    // State 9 stands for a value without a text of its own; it gets the same text as state 5.
    const std::pair<int, const char*> states[] = {
        {0, "OK"}, {1, "Disabled (kept as .disabled, content OK)"}, {2, "CHANGED since installation"},
        {3, "MISSING"}, {4, "Replaced by: Later"}, {5, "Could not be checked"}, {9, "Could not be checked"}};
    for (const auto& [state, text] : states) {
        InstallLedger::FileCheck c;
        c.path = "plugins/f" + std::to_string(state) + ".dll";
        c.state = state;
        // The owner goes into the text of state 4 only, giving "Replaced by: Later".
        if (state == 4) c.owner = "Later";
        EXPECT_EQ(s(libraryview::fileStateText(c)), text);
        // The checks are kept in table order, so for states 0 to 5 the index in this list equals
        // the state. The cases below pick files by that index.
        checks.push_back(c);
    }
    // A disabled file with its content intact counts as OK and is also named in the brackets:
    // states 0 and 1 together give "2 OK (1 of them disabled)".
    EXPECT_EQ(s(libraryview::singleCheckText("Pack", checks)),
              "'Pack': 2 OK (1 of them disabled), 1 changed, 1 missing, 1 replaced by a later installation, 1 could "
              "not be checked.");

    // With nothing installed the box has its own sentence instead of "All 0 installed files",
    // while the status line still gives its zero counts.
    const auto none = libraryview::allChecksText({}, 0);
    EXPECT_EQ(s(none.boxText), "Nothing has been installed with this program yet.");
    EXPECT_EQ(s(none.status), "Checked: 0 files OK, 0 with problems.");
    EXPECT_FALSE(none.warning);

    // Disabled and replaced files count as fine: one from Good plus states 0, 1 and 4 from Pack
    // make 4. Good has no problem file, so the box shows no heading for it.
    const auto some = libraryview::allChecksText({{"Good", {checks[0]}}, {"Pack", checks}}, 2);
    EXPECT_TRUE(some.warning);
    EXPECT_EQ(s(some.boxText),
              "3 file(s) differ from what was installed (4 are fine):\n\nPack:\n"
              "    plugins/f2.dll  -  CHANGED since installation\n"
              "    plugins/f3.dll  -  MISSING\n"
              "    plugins/f5.dll  -  Could not be checked\n");
    EXPECT_EQ(s(some.status), "Checked: 4 files OK, 3 with problems.");

    // Index 3 + 1 is the replaced file. An OK, a disabled and a replaced file together raise no
    // warning.
    const auto fine = libraryview::allChecksText({{"Good", {checks[0], checks[1], checks[3 + 1]}}}, 1);
    EXPECT_FALSE(fine.warning);
    EXPECT_EQ(s(fine.boxText), "All 3 installed files are as they were when they were installed.");
}

TEST(LibraryViewText, UninstallTexts) {
    EXPECT_EQ(s(libraryview::uninstallQuestion("Pack", 3)),
              "Uninstall 'Pack'?\n\n3 files will be removed, also those that are disabled. Files the installation "
              "overwrote are restored from backup.\n\nFiles changed after the installation are left in place.");
    // One result record is changed step by step through this test, so the order of the steps
    // matters: each expectation sees everything set before it.
    InstallLedger::UninstallResult r;
    EXPECT_TRUE(libraryview::uninstallChangedNothing(r));
    r.busy = true;
    EXPECT_TRUE(libraryview::uninstallChangedNothing(r));
    r.busy = false;
    r.ok = true;  // an installation without files, taken out of the ledger
    EXPECT_FALSE(libraryview::uninstallChangedNothing(r));
    r.ok = false;
    // A removed file counts as a change even though ok is false, so the user must not be told that
    // nothing happened.
    r.removed = {"a"};  // changed files, then the ledger could not be saved
    EXPECT_FALSE(libraryview::uninstallChangedNothing(r));
    r.restored = {"b", "c"};
    // The text is built from the list sizes, and a count of zero is left out: "left in place"
    // appears only once r.left has entries.
    EXPECT_EQ(s(libraryview::uninstallText("Pack", r)), "'Pack' uninstalled: 1 removed, 2 restored");
    for (int i = 0; i < 25; ++i) r.left.push_back("scripts/f" + std::to_string(i) + ".dll");
    EXPECT_EQ(s(libraryview::uninstallText("Pack", r)), "'Pack' uninstalled: 1 removed, 2 restored, 25 left in place");
    std::string listed =
        "The following files were left in place because they were changed after the installation or are used by a "
        "later installation:\n\n";
    // The list stops after 20 names, f0 to f19, and a line with an ellipsis (the UTF-8 bytes E2 80
    // A6) stands for the other 5. The short text above still gives the full 25.
    for (int i = 0; i < 20; ++i) listed += "scripts/f" + std::to_string(i) + ".dll\n";
    EXPECT_EQ(s(libraryview::leftInPlaceText(r.left)), listed + "\xE2\x80\xA6\n");
    EXPECT_EQ(s(libraryview::notUninstalledText("Pack")),
              "'Pack' was not uninstalled. Nothing in the game folder was changed.");
    EXPECT_EQ(s(libraryview::dlclistBoxText({"dlcpacks:/a/", "dlcpacks:/b/"})),
              "The following line(s) could not be removed from dlclist.xml in mods/update/update.rpf. Remove them "
              "with OpenIV:\n\n<Item>dlcpacks:/a/</Item>\n<Item>dlcpacks:/b/</Item>\n");
    // A refusal, and lines kept for want of the folder, say why.
    EXPECT_EQ(s(libraryview::notUninstalledText("Pack", "The program's lock folder is a link: /x.")),
              "'Pack' was not uninstalled. Nothing in the game folder was changed.\n\nThe program's lock folder is a "
              "link: /x.");
    // Here the reason comes before the list, whereas notUninstalledText puts it after its own
    // sentence.
    EXPECT_EQ(s(libraryview::dlclistBoxText({"dlcpacks:/a/"}, "The program's lock folder is a link: /x.")),
              "The program's lock folder is a link: /x.\n\nThe following line(s) could not be removed from "
              "dlclist.xml in mods/update/update.rpf. Remove them with OpenIV:\n\n<Item>dlcpacks:/a/</Item>\n");
}

// A pack whose dlc.rpf stays in the game keeps its line.
TEST(LibraryViewText, LinesOfPacksLeftInPlaceStay) {
    const std::vector<std::string> entries = {"dlcpacks:/mycar/", "dlcpacks:/Other/", "dlcpacks:/third/"};
    // With no files left in place every entry is returned, in its order and spelling.
    EXPECT_EQ(libraryview::dlcEntriesToRemove(entries, {}), entries);
    // Only a remaining dlc.rpf keeps a line, whether under mods/update or update, and case is
    // ignored: "other/DLC.RPF" keeps "dlcpacks:/Other/". The third pack has only a handling.meta
    // left, so its line is still to be removed.
    EXPECT_EQ(libraryview::dlcEntriesToRemove(
                  entries, {"mods/update/x64/dlcpacks/mycar/dlc.rpf", "update/x64/dlcpacks/other/DLC.RPF",
                            "mods/update/x64/dlcpacks/third/data/handling.meta"}),
              (std::vector<std::string>{"dlcpacks:/third/"}));
}

// Refresh is off only while a change to the game folder runs; a check of
// the files (a read) leaves it on, and any task turns Uninstall and Check off.
TEST(LibraryViewText, ButtonStates) {
    // The first four fields are the inputs, the other five the expected buttons. Check needs no
    // selection, only that no task runs; Uninstall needs both. Setting a group follows the
    // selection alone, so it stays on even during an uninstall, and opening the source also needs
    // a web source.
    struct Case {
        bool selected, webSource, taskRuns, changing;
        bool refresh, uninstall, verify, setGroup, openSource;
    };
    const Case cases[] = {
        {false, false, false, false, true, false, true, false, false},  // nothing selected, idle
        {true, true, false, false, true, true, true, true, true},       // a web source, idle
        {true, false, false, false, true, true, true, true, false},     // a file source
        {true, true, true, false, true, false, false, true, true},      // a check of the files runs
        {true, true, true, true, false, false, false, true, true},       // an uninstall or a start-up undo
        {false, false, true, true, false, false, false, false, false},  // the undo with nothing selected
    };
    for (const Case& c : cases) {
        // Names the failing row by its inputs. A gtest Message writes bools as words, so the
        // second row reads "truetruefalsefalse".
        SCOPED_TRACE(::testing::Message() << c.selected << c.webSource << c.taskRuns << c.changing);
        const libraryview::Buttons b = libraryview::buttonStates(c.selected, c.webSource, c.taskRuns, c.changing);
        EXPECT_EQ(b.refresh, c.refresh);
        EXPECT_EQ(b.uninstall, c.uninstall);
        EXPECT_EQ(b.verify, c.verify);
        EXPECT_EQ(b.setGroup, c.setGroup);
        EXPECT_EQ(b.openSource, c.openSource);
    }
}

}  // namespace
