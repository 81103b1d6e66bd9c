// The Library view in a window: cards from the install ledger, search,
// filters and groups, Check files, uninstall, and the refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <wx/clipbrd.h>
#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/textdlg.h>

#include "app/app_fixture.h"
#include "foundation/settings_store.h"
#include "game/install_ledger.h"
#include "gui_support/gui_test.h"
#include "platform/openurl.h"
#include "support/game_fixture.h"
#include "support/tempdir.h"
#include "ui/background_task.h"
#include "ui/control_helpers.h"
#include "ui/drawn_list.h"
#include "ui/game_check.h"
#include "ui/theme.h"
#include "views/installs_panel.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

using guitest::click;

// Converts through UTF-8, independent of the machine's locale, for comparison with plain literals.
std::string s(const wxString& text) { return text.ToStdString(wxConvUTF8); }


// Gives each test its own temporary game folder, settings file and panel in a frame. The usual
// order is record() to fill the ledger, then show() to hand the folder to the panel, then select()
// and clicks. A test that records after show() has to reload the panel to see the new entry.
class GuiLibraryView : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp before anything is created and the test body is not run.
        // TearDown still runs, so it must cope with a frame that is null.
        if (!guitest::haveDisplay()) GTEST_SKIP() << "no display";
        // Uninstall looks for a running game before it asks: made at once
        // here, so that a click is followed by its dialogs; the look on a
        // worker has its own test.
        ui::GameRunCheck::lookAtOnceForTesting() = true;
        settings::useSettingsFile(dir / "settings.ini");
        game = dir / "game";
        testsupport::makeGameFolder(game, {});
        // The effective list, which the program can edit.
        testsupport::writeUpdateRpf(game / "mods/update/update.rpf",
                                    testsupport::dlclistXml({"dlcpacks:/mpbeach/", "dlcpacks:/mycar/"}));
        // The panel starts without an installation, so a test can fill the ledger or damage it
        // before show() causes the first read.
        panel = guitest::showPanel<InstallsPanel>(frame, "Library view");
    }
    void TearDown() override {
        // The flag is shared by the whole process and outlives the fixture. Left on, it would
        // change how later tests look for the game.
        ui::GameRunCheck::lookAtOnceForTesting() = false;
        guitest::destroyFrame(frame, 30);
        // Set returns the config object that was current, which then belongs to the caller, hence
        // the delete. It comes after the frame is destroyed, so no window of the test is left to
        // use the object.
        delete wxConfigBase::Set(nullptr);
    }

    // Records an installation of the given files (path, content) through the ledger.
    std::string record(const std::string& name, InstallType type, const std::string& source,
                       const std::vector<std::pair<std::string, std::string>>& files,
                       const std::vector<std::string>& dlcEntries = {}) {
        // This ledger is separate from the one behind the panel. Loading it first keeps the
        // entries of earlier calls, so that several record() calls add up.
        InstallLedger ledger(game);
        EXPECT_TRUE(ledger.load());
        auto pending = ledger.beginInstall(name, type, "", source);
        EXPECT_TRUE(pending);
        for (const auto& [path, content] : files) {
            // The source file is written below src/ and the installation's name, outside the game
            // folder. Installing it is then a real copy into the game folder, and two
            // installations never share a source file.
            const fs::path src = dir.write("src/" + name + "/" + path, content);
            std::error_code ec;
            EXPECT_TRUE(pending->installFile(src, path, ec)) << ec.message();
        }
        // The entries are journalled with the installation. The matching mycar line is already in
        // the update.rpf that SetUp wrote, so the tests need not edit the list themselves.
        for (const std::string& line : dlcEntries) EXPECT_TRUE(pending->journalDlcEntry(line));
        // An empty id means that the commit failed.
        const std::string id = pending->commit();
        EXPECT_FALSE(id.empty());
        return id;
    }

    void show() {
        // State 2 is the one for which the view reads the ledger; the states 0, 1 and 3 leave it
        // empty, as a test below checks.
        panel->setInstallation({game, dir / "snaps", 2});
        EXPECT_TRUE(settled());
    }
    // The ledger is read on a worker: waits for its answer.
    bool settled() {
        // Events are handled during the wait, up to 60 seconds. A false return means the view was
        // still at work when the time ran out.
        return guitest::pumpUntil([&] { return panel->isSettled(); }, 60000);
    }

    // Looks the name up in column 0 of the rows shown at the moment. An installation hidden by the
    // search or a filter is therefore not found and gives false, which callers assert on.
    bool select(const std::string& name) {
        ui::CardList* list = panel->installList();
        for (long r = 0; r < list->GetItemCount(); ++r)
            if (s(list->GetItemText(r, 0)) == name) {
                list->SetItemState(r, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                   wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
                guitest::pump(20);
                return true;
            }
        return false;
    }

    // The names in the order of the cards, so a comparison checks the sorting as well as the
    // content.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (long r = 0; r < panel->installList()->GetItemCount(); ++r)
            out.push_back(s(panel->installList()->GetItemText(r, 0)));
        return out;
    }

    // As a member it is destroyed after TearDown, so the folder still exists while the frame is
    // being taken down.
    TempDir dir;
    fs::path game;
    wxFrame* frame = nullptr;
    InstallsPanel* panel = nullptr;
};

TEST_F(GuiLibraryView, CardsSearchFiltersAndGroups) {
    record("Better Callouts", InstallType::ragePlugin, "/archives/Better Callouts.zip",
           {{"plugins/BetterCallouts.dll", "better callouts"}, {"plugins/BetterCallouts.ini", "ini"}});
    record("Folder Mod", InstallType::ragePlugin, "/archives/Folder Mod", {{"plugins/FromFolder.dll", "folder"}});
    record("Lights", InstallType::elsConfig, "https://gta5-mods.com/misc/lights", {{"ELS/pack_default/a.xml", "x"}});
    show();
    // The newest installation comes first, the reverse of the order in which they were recorded
    // above.
    EXPECT_EQ(names(), (std::vector<std::string>{"Lights", "Folder Mod", "Better Callouts"}));
    EXPECT_EQ(s(panel->statusLine()->GetLabel()), "3 installations registered.");
    // Nothing is selected yet, and these three actions each need one selected installation.
    EXPECT_FALSE(panel->uninstallButton()->IsEnabled());
    EXPECT_FALSE(panel->setGroupButton()->IsEnabled());
    EXPECT_FALSE(panel->openSourceButton()->IsEnabled());

    // The search ignores case: "CALLOUTS" finds "Better Callouts". While cards are hidden the
    // status line gives the shown number next to the total.
    panel->searchBox()->SetValue("CALLOUTS");
    guitest::pump(20);
    EXPECT_EQ(names(), std::vector<std::string>{"Better Callouts"});
    EXPECT_EQ(s(panel->statusLine()->GetLabel()), "1 of 3 installations shown.");
    panel->searchBox()->SetValue("");
    guitest::pump(20);

    wxChoice* types = panel->typeFilter();
    // Entry 0 stands for no filter. After it comes one entry for each type that occurs in the
    // ledger, so the two RAGE plugins share one and the count is 1 + 2.
    ASSERT_EQ(types->GetCount(), 3u);
    EXPECT_EQ(s(types->GetString(1)), "ELS config");
    EXPECT_EQ(s(types->GetString(2)), "RAGE plugin");
    types->SetSelection(2);
    // SetSelection on a wxChoice sends no event, so the choice is reported to the view by hand.
    // The same event object is used again below when the filter is taken off.
    wxCommandEvent choose(wxEVT_CHOICE, types->GetId());
    choose.SetEventObject(types);
    types->GetEventHandler()->ProcessEvent(choose);
    EXPECT_EQ(names(), (std::vector<std::string>{"Folder Mod", "Better Callouts"}));
    // The choice stays across a reload while its type exists.
    panel->reload();
    ASSERT_TRUE(settled());
    EXPECT_EQ(types->GetSelection(), 2);
    // Back to no filter: "Lights" is an ELS config, and select() would not find it while only RAGE
    // plugins are shown.
    types->SetSelection(0);
    types->GetEventHandler()->ProcessEvent(choose);

    ASSERT_TRUE(select("Lights"));
    EXPECT_TRUE(panel->openSourceButton()->IsEnabled());
    {
        // The script has to exist before the click, because the dialog is modal and the click does
        // not return until something has answered it.
        guitest::DialogScript script;
        script.push([](wxDialog* d) {
            // Blanks at both ends are trimmed and the tab becomes a space, but inner spaces are
            // not merged. Tab and space therefore end up as the two spaces in "TRAFFIC  unit".
            static_cast<wxTextEntryDialog*>(d)->SetValue("  TRAFFIC\t unit  ");
            return static_cast<int>(wxID_OK);
        });
        click(panel->setGroupButton());
        ASSERT_EQ(script.seen.size(), 1u);
        EXPECT_EQ(script.seen[0].title, "Set group");
    }
    ASSERT_TRUE(settled());
    EXPECT_EQ(s(panel->statusLine()->GetLabel()), "Group set: TRAFFIC  unit");
    // The filter's first entry and the new group.
    ASSERT_EQ(panel->groupFilter()->GetCount(), 2u);
    EXPECT_EQ(s(panel->groupFilter()->GetString(1)), "TRAFFIC  unit");
    // Column 6 holds the group. The changed card is still the selected one, so its row is found
    // through the selection.
    EXPECT_EQ(s(panel->installList()->GetItemText(ui::selectedRow(panel->installList()), 6)), "TRAFFIC  unit");
    EXPECT_NE(s(panel->installList()->detailLine(0)).find("Group: TRAFFIC  unit"), std::string::npos);
    {
        guitest::DialogScript script;
        script.push([](wxDialog* d) {
            // A name of blanks alone is empty after trimming, and that removes the group instead
            // of storing an empty one. With no group left the filter shrinks to its first entry.
            static_cast<wxTextEntryDialog*>(d)->SetValue("   ");
            return static_cast<int>(wxID_OK);
        });
        click(panel->setGroupButton());
    }
    ASSERT_TRUE(settled());
    EXPECT_EQ(s(panel->statusLine()->GetLabel()), "The group was removed.");
    EXPECT_EQ(panel->groupFilter()->GetCount(), 1u);
}

TEST_F(GuiLibraryView, CheckFilesAndUninstallPutBackWhatWasOverwritten) {
    // Must exist before record(): the installation then overwrites it, and there is an original to
    // put back when it is uninstalled.
    dir.write("game/plugins/Old.dll", "old callouts");
    record("Better Callouts", InstallType::ragePlugin, "",
           {{"plugins/BetterCallouts.dll", "better callouts"},
            {"plugins/BetterCallouts.ini", "ini"},
            {"plugins/Old.dll", "new version of old callouts"}});
    show();
    // Changes the folder behind the ledger's back, one file for each case: the dll is renamed to
    // its disabled form, the ini is gone, and Old.dll stays as installed.
    fs::rename(game / "plugins/BetterCallouts.dll", game / "plugins/BetterCallouts.dll.disabled");
    fs::remove(game / "plugins/BetterCallouts.ini");
    ASSERT_TRUE(select("Better Callouts"));
    ASSERT_EQ(panel->fileList()->GetItemCount(), 3);
    // The rows follow the order in which the files were recorded, so row 2 is Old.dll. No other
    // installation owned the file it replaced, hence the unknown source.
    EXPECT_EQ(s(panel->fileList()->GetItemText(2, 2)), "Original file / unknown source");
    {
        guitest::DialogScript script(wxID_OK);
        click(panel->verifyButton());
        ASSERT_TRUE(settled());
        // The results of a single installation appear in the rows and the status line. A box is
        // not required here, but one that comes must be the one for the check.
        EXPECT_TRUE(script.seen.empty() || script.seen[0].title == "Check files");
    }
    EXPECT_EQ(s(panel->fileList()->GetItemText(0, 3)), "Disabled (kept as .disabled, content OK)");
    EXPECT_EQ(s(panel->fileList()->GetItemText(1, 3)), "MISSING");
    EXPECT_EQ(s(panel->fileList()->GetItemText(2, 3)), "OK");
    // A disabled file with the right content counts as OK: the dll and Old.dll make 2, one of them
    // disabled, and the ini is the one missing.
    EXPECT_EQ(s(panel->statusLine()->GetLabel()),
              "'Better Callouts': 2 OK (1 of them disabled), 0 changed, 1 missing, 0 replaced by a later "
              "installation, 0 could not be checked.");

    panel->reload();  // nothing selected: every installation
    ASSERT_TRUE(settled());
    {
        guitest::DialogScript script(wxID_OK);
        click(panel->verifyButton());
        ASSERT_TRUE(settled());
        // The same three files are counted again: the missing ini is the one that differs, the
        // other two are fine.
        EXPECT_TRUE(script.saw("Check files", "1 file(s) differ from what was installed (2 are fine)"));
    }

    ASSERT_TRUE(select("Better Callouts"));
    {
        guitest::DialogScript script(wxID_YES);
        // The Delete key on the list must start the same uninstall as the button. The event is
        // built by hand, so no real keyboard focus is needed.
        wxListEvent key(wxEVT_LIST_KEY_DOWN, panel->installList()->GetId());
        key.m_code = WXK_DELETE;
        key.SetEventObject(panel->installList());
        panel->installList()->GetEventHandler()->ProcessEvent(key);
        // Can be checked before the wait, because the look for a running game is made at once here
        // and the question is answered inside ProcessEvent.
        EXPECT_TRUE(script.saw("Confirm uninstall", "Uninstall 'Better Callouts'?"));
        ASSERT_TRUE(settled());
    }
    // The file is removed under its disabled name too, and it must not come back under its
    // original one.
    EXPECT_FALSE(fs::exists(game / "plugins/BetterCallouts.dll.disabled"));
    EXPECT_FALSE(fs::exists(game / "plugins/BetterCallouts.dll"));
    EXPECT_EQ(testsupport::readAll(game / "plugins/Old.dll"), "old callouts");
    EXPECT_EQ(s(panel->statusLine()->GetLabel()), "'Better Callouts' uninstalled: 2 removed, 1 restored");
    EXPECT_TRUE(names().empty());
}

// Uninstall looks for a running game on a worker: while the look is held
// the window answers and Uninstall is off, a second click (and Delete)
// starts nothing, and when the look answers the question comes and the
// installation goes.
TEST_F(GuiLibraryView, TheLookForARunningGameBeforeAnUninstallIsMadeOffTheWindowsThread) {
    record("My Car", InstallType::addonVehicle, "", {{"mods/update/x64/dlcpacks/mycar/dlc.rpf", "pack"}},
           {"dlcpacks:/mycar/"});
    show();
    ASSERT_TRUE(select("My Car"));
    ASSERT_TRUE(panel->uninstallButton()->IsEnabled());
    // Switches the fixture's shortcut off again, so that this look really goes through a worker.
    ui::GameRunCheck::lookAtOnceForTesting() = false;
    // Made only after show() has settled, because reads of the ledger are held by it as well and
    // the cards would never appear.
    guitest::HeldReads held;
    guitest::DialogScript script(wxID_YES);
    click(panel->uninstallButton());
    EXPECT_TRUE(panel->isLookingForGame());
    EXPECT_FALSE(panel->uninstallButton()->IsEnabled());
    guitest::pump(150);  // the window answers meanwhile
    // The button is off by now. The Delete key below does not go through the button, so the view
    // itself has to refuse a second start.
    click(panel->uninstallButton());
    wxListEvent key(wxEVT_LIST_KEY_DOWN, panel->installList()->GetId());
    key.m_code = WXK_DELETE;
    key.SetEventObject(panel->installList());
    panel->installList()->GetEventHandler()->ProcessEvent(key);
    EXPECT_TRUE(script.seen.empty());
    EXPECT_TRUE(fs::exists(game / "mods/update/x64/dlcpacks/mycar/dlc.rpf"));
    // Three attempts, two clicks and one key press, have led to a single look.
    EXPECT_EQ(held.reads(), 1);
    held.release();
    // Waits for the card to go, which comes after the look, the question and the uninstall itself,
    // so all three are done here.
    ASSERT_TRUE(guitest::pumpUntil([&] { return names().empty(); }, 60000));
    // One look, one question: the clicks meanwhile left nothing to follow it.
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_TRUE(script.saw("Confirm uninstall", "Uninstall 'My Car'?"));
    EXPECT_FALSE(panel->isLookingForGame());
    EXPECT_FALSE(fs::exists(game / "mods/update/x64/dlcpacks/mycar/dlc.rpf"));
}

// The installation vanished from the ledger meanwhile: no success text, and
// dlclist.xml keeps its lines.
TEST_F(GuiLibraryView, VanishedInstallationIsNotReportedAsUninstalled) {
    const std::string id = record("My Car", InstallType::addonVehicle, "",
                                  {{"mods/update/x64/dlcpacks/mycar/dlc.rpf", "pack"}}, {"dlcpacks:/mycar/"});
    show();
    ASSERT_TRUE(select("My Car"));
    {
        // A second ledger on the same folder empties the file on disk while the panel still shows
        // the card. The block ends it before the uninstall begins.
        InstallLedger other(game);
        ASSERT_TRUE(other.load());
        other.installs.clear();
        ASSERT_TRUE(other.save());
    }
    // The whole archive is compared byte for byte, so a rewrite of the list would show as well as
    // a lost line.
    const std::string listBefore = testsupport::readAll(game / "mods/update/update.rpf");
    // Every dialog would be answered with Yes, so the unchanged list below is not owed to a
    // refused question.
    guitest::DialogScript script(wxID_YES);
    click(panel->uninstallButton());
    ASSERT_TRUE(settled());
    EXPECT_TRUE(script.saw("Uninstall", "'My Car' was not uninstalled. Nothing in the game folder was changed."));
    EXPECT_FALSE(script.saw("dlclist.xml", ""));
    EXPECT_EQ(s(panel->statusLine()->GetLabel()),
              "'My Car' was not uninstalled. Nothing in the game folder was changed.");
    EXPECT_EQ(testsupport::readAll(game / "mods/update/update.rpf"), listBefore);
    EXPECT_EQ(testsupport::readAll(game / "mods/update/x64/dlcpacks/mycar/dlc.rpf"), "pack");
}

// A pack whose dlc.rpf was changed after the installation stays, and so does its line.
TEST_F(GuiLibraryView, LineOfAPackLeftInPlaceStays) {
    record("My Car", InstallType::addonVehicle, "", {{"mods/update/x64/dlcpacks/mycar/dlc.rpf", "pack"}},
           {"dlcpacks:/mycar/"});
    // Written after record(), so the content no longer matches the "pack" that the ledger knows.
    // The uninstall treats the file as the user's own and leaves it.
    dir.write("game/mods/update/x64/dlcpacks/mycar/dlc.rpf", "changed by the user");
    show();
    ASSERT_TRUE(select("My Car"));
    const std::string listBefore = testsupport::readAll(game / "mods/update/update.rpf");
    guitest::DialogScript script(wxID_YES);
    click(panel->uninstallButton());
    ASSERT_TRUE(settled());
    EXPECT_TRUE(script.saw("Some files were left in place", "mods/update/x64/dlcpacks/mycar/dlc.rpf"));
    // The entry counts as uninstalled although its only file stayed; the text gives such files a
    // number of their own.
    EXPECT_EQ(s(panel->statusLine()->GetLabel()), "'My Car' uninstalled: 0 removed, 0 restored, 1 left in place");
    EXPECT_EQ(testsupport::readAll(game / "mods/update/update.rpf"), listBefore);
}

TEST_F(GuiLibraryView, SourcePageOpensOnlyWebAddresses) {
    // The source serves as the name too, so select() can find it. The paths must differ or one
    // installation would replace the file of another: the initial letter and the length give
    // f18.dll, f14.dll and x2.dll.
    for (const char* source : {"file:///etc/passwd", "/usr/bin/xterm", "-x"})
        record(source, InstallType::script, source, {{std::string("scripts/") + (source[1] == 'x' ? "x" : "f") +
                                                          std::to_string(std::string(source).size()) + ".dll",
                                                      "s"}});
    record("Web", InstallType::script, "https://gta5-mods.com/scripts/web", {{"scripts/web.dll", "w"}});
    show();
    {
        // Collects the addresses that are opened. The list is checked after all the clicks, so it
        // also proves that the three refused sources opened nothing.
        guitest::OpenedPages browser;
        for (const char* source : {"file:///etc/passwd", "/usr/bin/xterm", "-x"}) {
            ASSERT_TRUE(select(source));
            EXPECT_FALSE(panel->openSourceButton()->IsEnabled()) << source;
            click(panel->openSourceButton());
        }
        ASSERT_TRUE(select("Web"));
        EXPECT_TRUE(panel->openSourceButton()->IsEnabled());
        click(panel->openSourceButton());
        ASSERT_TRUE(browser.waitFor(1));
        // A little more time after the first page, so that a second one opened by mistake would be
        // in the list too.
        guitest::pump(50);
        EXPECT_EQ(browser.list(), std::vector<std::string>{"https://gta5-mods.com/scripts/web"});
    }
    // No browser could be started: the address is shown, to copy; its Copy
    // button copies it and says so. Pictured light and dark.
    guitest::OpenedPages noBrowser(false);
    wxString status;
    // The sink keeps a reference to the local status text, so it has to be replaced before the
    // test returns, which the last line does.
    setStatusSink([&status](const wxString& text) { status = text; });
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        ui::theme::apply(theme);
        status.clear();
        guitest::DialogScript script(wxID_OK);
        // The handler presses Copy in the open box, has the box pictured and then closes it. The
        // clipboard and the status text can therefore be checked afterwards.
        script.push(guitest::pictureThenClose(guitest::shotsFolder() / ("address_not_opened_" + theme + ".png"),
                                              [](wxDialog* d) { click(guitest::buttonLabelled(d, "Copy")); }));
        // "Web" is still selected from the block above, so the button is on.
        click(panel->openSourceButton());
        // The box ends once its picture is taken.
        ASSERT_TRUE(guitest::pumpUntil([&] { return !script.seen.empty(); }, 130000));
        EXPECT_EQ(script.seen[0].title, "Open source page");
        EXPECT_EQ(script.seen[0].message, "The web browser could not be started. Open this address yourself:\n"
                                          "https://gta5-mods.com/scripts/web");
        EXPECT_EQ(status, "The address was copied.");
        wxString copied;
        // The clipboard must be open before it is read and closed afterwards. If it holds no text,
        // copied stays empty and the comparison fails.
        ASSERT_TRUE(wxTheClipboard->Open());
        wxTextDataObject data;
        if (wxTheClipboard->GetData(data)) copied = data.GetText();
        wxTheClipboard->Close();
        EXPECT_EQ(copied, "https://gta5-mods.com/scripts/web");
    }
    // The theme applies to the whole process; light is put back for the tests that follow.
    ui::theme::apply("light");
    setStatusSink({});
}

TEST_F(GuiLibraryView, NoLedgerIsReadWithoutALegacyFolder) {
    record("Better Callouts", InstallType::ragePlugin, "", {{"plugins/BetterCallouts.dll", "b"}});
    // The ledger holds an entry, yet each of these states shows none, and the status line reports
    // zero instead of an error.
    for (int state : {0, 1, 3}) {
        panel->setInstallation({game, dir / "snaps", state});
        ASSERT_TRUE(settled());
        EXPECT_TRUE(names().empty()) << state;
        EXPECT_EQ(s(panel->statusLine()->GetLabel()), "0 installations registered.");
    }
    // The same folder with state 2 brings the card, which shows that the state alone kept the list
    // empty.
    show();
    EXPECT_EQ(names().size(), 1u);
}

// The ledger is read on a worker: while a read is held the window answers
// and keeps the cards it has; the answer brings the new ones, and an answer
// for a folder the view has left is dropped.
TEST_F(GuiLibraryView, TheLedgerIsReadOffTheWindowsThread) {
    record("Better Callouts", InstallType::ragePlugin, "", {{"plugins/BetterCallouts.dll", "b"}});
    show();
    ASSERT_EQ(names().size(), 1u);
    // Starts after the first read is done, so only the reads from here on are held.
    guitest::HeldReads held;
    // record() writes through its own ledger and is not held: the file already lists two
    // installations while the view still shows one.
    record("Lights", InstallType::elsConfig, "", {{"ELS/pack_default/a.xml", "x"}});
    panel->reload();
    guitest::pump(100);  // the window answers meanwhile
    EXPECT_FALSE(panel->isSettled());
    EXPECT_EQ(names(), std::vector<std::string>{"Better Callouts"});
    held.release();
    ASSERT_TRUE(settled());
    EXPECT_EQ(names(), (std::vector<std::string>{"Lights", "Better Callouts"}));

    // Left for a folder that is not GTA V Legacy while the read runs.
    held.hold();
    // This read starts for the accepted folder and is still held when the next call takes the view
    // to state 1. Its answer arrives late and must not fill the cards.
    panel->reload();
    guitest::pump(20);
    panel->setInstallation({game, dir / "snaps", 1});
    held.release();
    ASSERT_TRUE(settled());
    // Time for the late answer to arrive; without it the check below could pass too early.
    guitest::pump(50);
    EXPECT_TRUE(names().empty());
    // Covers each read of this test, including those started by reload().
    EXPECT_FALSE(held.onWindowThread());
}

// Check files and Uninstall run as the view's task: while a job is held its
// row shows it and the window answers (the search narrows the cards), the
// actions are off; Esc cancels a check of every installation with no box,
// and an uninstall, which cannot stop half-way, has no Cancel.
TEST_F(GuiLibraryView, CheckFilesAndUninstallRunInTheRowWhileTheWindowAnswers) {
    record("Better Callouts", InstallType::ragePlugin, "", {{"plugins/BetterCallouts.dll", "b"}});
    record("My Car", InstallType::addonVehicle, "", {{"mods/update/x64/dlcpacks/mycar/dlc.rpf", "pack"}},
           {"dlcpacks:/mycar/"});
    show();
    ui::ProgressRow* row = panel->progressRow();
    EXPECT_FALSE(row->IsShown());
    // Answers the uninstall question with Yes. The cancelled check must bring no box at all, which
    // the empty list of seen dialogs shows further down.
    guitest::DialogScript script(wxID_YES);
    {
        guitest::HeldJobs held;
        click(panel->verifyButton());
        // The job runs on a worker, so the test waits until it has really arrived at the hold
        // before looking at the row.
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
        EXPECT_TRUE(row->IsShown());
        EXPECT_EQ(s(row->statusLine()->GetLabel()), "Checking the installed files...");
        EXPECT_TRUE(row->cancelButton()->IsEnabled());
        EXPECT_FALSE(panel->verifyButton()->IsEnabled());
        panel->searchBox()->SetValue("car");
        guitest::pump(100);
        EXPECT_EQ(names(), std::vector<std::string>{"My Car"});
        EXPECT_FALSE(panel->uninstallButton()->IsEnabled());
        ASSERT_TRUE(select("My Car"));
        // A selection alone would enable the button; here the running task keeps it off. The same
        // selection enables it once the check has been cancelled.
        EXPECT_FALSE(panel->uninstallButton()->IsEnabled());
        // wxWidgets passes a char hook event from the focused window up through its parents, so
        // Esc reaches the view although it is sent to the search box.
        wxKeyEvent esc(wxEVT_CHAR_HOOK);
        esc.m_keyCode = WXK_ESCAPE;
        esc.SetEventObject(panel->searchBox());
        panel->searchBox()->GetEventHandler()->ProcessEvent(esc);
        EXPECT_EQ(s(row->statusLine()->GetLabel()), "Cancelling...");
        // Nothing has released the hold at this point: cancelling alone has to end the held check.
        ASSERT_TRUE(settled());
        EXPECT_FALSE(row->IsShown());
        EXPECT_TRUE(script.seen.empty());
        EXPECT_EQ(s(panel->statusLine()->GetLabel()), "Cancelled.");
        EXPECT_TRUE(panel->uninstallButton()->IsEnabled());

        // The hold is still in force, so the uninstall stops at it as well, after its question was
        // answered.
        click(panel->uninstallButton());
        EXPECT_TRUE(script.saw("Confirm uninstall", "Uninstall 'My Car'?"));
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
        EXPECT_EQ(s(row->statusLine()->GetLabel()), "Uninstalling...");
        EXPECT_FALSE(row->cancelButton()->IsEnabled());
        // The same Esc again. This time the task has to stay busy and the pack has to stay in
        // place, since an uninstall is not cancellable.
        panel->searchBox()->GetEventHandler()->ProcessEvent(esc);
        guitest::pump(50);
        EXPECT_TRUE(panel->isBusy());
        EXPECT_TRUE(fs::exists(game / "mods/update/x64/dlcpacks/mycar/dlc.rpf"));
        // Lets the uninstall run to its end, so its results can be checked after the block.
        held.release();
        ASSERT_TRUE(settled());
    }
    EXPECT_FALSE(fs::exists(game / "mods/update/x64/dlcpacks/mycar/dlc.rpf"));
    EXPECT_EQ(s(panel->statusLine()->GetLabel()), "'My Car' uninstalled: 1 removed, 0 restored");
}

// The view with a check of the files held in the main window, light and
// dark, at the default and the smallest size: the row is whole and overlaps
// nothing.
class GuiLibraryWindow : public apptest::AppTest {};

TEST_F(GuiLibraryWindow, TheProgressRowOfARunningTaskFitsAtEverySize) {
    const fs::path game = legacyFolder();
    for (const std::string theme : {"light", "dark"}) {
        // The program is opened anew for each theme, and its frame is destroyed at the end of the
        // round.
        open({"--game-dir", game.string()}, theme);
        frame->selectView(kLibraryView);
        auto* view = static_cast<InstallsPanel*>(frame->view(kLibraryView));
        // The first read of the ledger has to be over before the check is started and held.
        ASSERT_TRUE(guitest::pumpUntil([view] { return view->isSettled(); }, 60000));
        guitest::DialogScript script(wxID_OK);
        guitest::HeldJobs held;
        click(view->verifyButton());
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
        // The row is measured while the job is held; otherwise the check could finish and hide it
        // between two sizes.
        guitest::expectRunningRowAtEverySize(frame, view->progressRow(), "library_" + theme + "_running");
        // Ends the held check through its own button, so no task is running any more when the
        // frame is destroyed.
        click(view->progressRow()->cancelButton());
        ASSERT_TRUE(guitest::pumpUntil([view] { return view->isSettled(); }, 60000));
        guitest::destroyFrame(frame);
    }
}

TEST_F(GuiLibraryView, DamagedLedger) {
    // Text that cannot be parsed as JSON, put in place before the first read. The status line must
    // name the damage, because an empty list alone would look like a folder with nothing
    // installed.
    dir.write("game/.vintrel/installs.json", "{ not json");
    show();
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(s(panel->statusLine()->GetLabel()), "Could not read installs.json - the file may be damaged.");
    EXPECT_EQ(panel->typeFilter()->GetCount(), 1u);
}

}  // namespace
