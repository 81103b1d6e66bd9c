// The Settings view and the Snapshots view's profile and schedule buttons in
// the real main window under Xvfb: a new user without an installation is led
// to Settings and chooses the game folder there; loading never counts as a
// change; refusals keep the changes; a game folder inside the snapshot folder
// is refused; "Profiles..." opens nothing while a task runs; the schedule line.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/config.h>
#include <wx/simplebook.h>
#include <wx/textctrl.h>

#include <atomic>
#include <thread>

#include "app/app_fixture.h"
#include "views/settings_panel.h"
#include "views/snapshot_panel.h"

namespace apptest {
namespace {

wxButton* buttonLabelled(wxWindow* window, const wxString& label) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* b = dynamic_cast<wxButton*>(child); b && b->GetLabelText() == label) return b;
        if (wxButton* found = buttonLabelled(child, label)) return found;
    }
    return nullptr;
}

std::vector<wxTextCtrl*> fieldsOf(wxWindow* window) {
    std::vector<wxTextCtrl*> out;
    for (wxWindow* child : window->GetChildren()) {
        if (auto* t = dynamic_cast<wxTextCtrl*>(child)) out.push_back(t);
        for (wxTextCtrl* t : fieldsOf(child)) out.push_back(t);
    }
    return out;
}

class GuiSettingsView : public AppTest {
protected:
    SettingsPanel* settingsView() { return static_cast<SettingsPanel*>(frame->view(kSettingsView)); }
    wxButton* save() { return buttonLabelled(settingsView(), "Save"); }
};

TEST_F(GuiSettingsView, ANewUserChoosesTheGameFolderInSettingsAndItIsSaved) {
    guitest::DialogScript script(wxID_OK);
    const fs::path game = legacyFolder();
    open({"--snapshot-dir", (dir / "snaps").string()});
    guitest::pump(200);
    // The welcome box leads to Settings.
    EXPECT_TRUE(script.saw("Welcome to Vintrel", "Choose your GTA V folder"));
    EXPECT_EQ(frame->book()->GetSelection(), kSettingsView);
    SettingsPanel* view = settingsView();
    EXPECT_FALSE(view->changed());
    ASSERT_NE(save(), nullptr);
    EXPECT_FALSE(save()->IsEnabled());
    EXPECT_EQ(view->gameFolderState()->GetLabel(), "No game folder selected");
    // "Open Settings" of the notice and "Change..." lead here too.
    frame->selectView(kLibraryView);
    guitest::pump(50);
    ASSERT_TRUE(frame->noticePanel()->IsShown());
    guitest::click(frame->noticeButton());
    guitest::pump(50);
    EXPECT_EQ(frame->book()->GetSelection(), kSettingsView);
    frame->selectView(kLibraryView);
    guitest::click(buttonLabelled(frame->headerPanel(), "Change..."));
    guitest::pump(50);
    EXPECT_EQ(frame->book()->GetSelection(), kSettingsView);

    std::vector<wxTextCtrl*> fields = fieldsOf(view);
    ASSERT_EQ(fields.size(), 3u);
    fields[0]->SetValue(wxString::FromUTF8(game.string()));
    EXPECT_TRUE(view->changed());
    EXPECT_EQ(view->gameFolderState()->GetLabel(), "GTA V Legacy");
    EXPECT_TRUE(save()->IsEnabled());
    guitest::click(save());
    guitest::pump(50);
    EXPECT_FALSE(view->changed());
    EXPECT_EQ(frame->appSettings().gameDir, fs::canonical(game));
    wxString stored;
    wxConfigBase::Get()->Read("/GameDir", &stored);
    EXPECT_EQ(stored.utf8_string(), fs::canonical(game).string());
    EXPECT_TRUE(frame->book()->GetPage(kLibraryView)->IsEnabled());
    EXPECT_EQ(frame->installation().gameDir, fs::canonical(game));

    // Set from elsewhere while the view has no unsaved changes: it reloads.
    const fs::path other = legacyFolder("other");
    frame->setGameFolder(fs::canonical(other), true);
    guitest::pump(20);
    EXPECT_EQ(fields[0]->GetValue().utf8_string(), fs::canonical(other).string());
    // With unsaved changes it does not.
    fields[1]->SetValue(wxString::FromUTF8((dir / "snaps2").string()));
    frame->setGameFolder(fs::canonical(game), true);
    guitest::pump(20);
    EXPECT_EQ(fields[0]->GetValue().utf8_string(), fs::canonical(other).string());
    EXPECT_TRUE(view->changed());
}

TEST_F(GuiSettingsView, RefusalsKeepTheChangesAndNestedFoldersAreRefused) {
    guitest::DialogScript script(wxID_OK);
    const fs::path game = legacyFolder();
    const fs::path snaps = dir / "snaps";
    open({"--game-dir", game.string(), "--snapshot-dir", snaps.string()});
    frame->selectView(kSettingsView);
    guitest::pump(50);
    SettingsPanel* view = settingsView();
    EXPECT_FALSE(view->changed());  // loading fires change events but is no change
    EXPECT_FALSE(save()->IsEnabled());
    std::vector<wxTextCtrl*> fields = fieldsOf(view);
    ASSERT_EQ(fields.size(), 3u);

    // The game folder inside the snapshot folder: the store would list it as a snapshot.
    const fs::path inside = legacyFolder("snaps/game in snaps");
    fields[0]->SetValue(wxString::FromUTF8(inside.string()));
    guitest::click(save());
    EXPECT_TRUE(script.saw("Settings", "The game folder must not be inside the snapshot folder."));
    EXPECT_TRUE(view->changed());
    EXPECT_EQ(frame->appSettings().gameDir, game);

    fields[0]->SetValue(wxString::FromUTF8(game.string()));
    fields[1]->SetValue(wxString::FromUTF8((game / "snaps").string()));
    guitest::click(save());
    EXPECT_TRUE(script.saw("Settings", "The snapshot folder must not be inside the game folder."));
    EXPECT_TRUE(save()->IsEnabled());

    // Saving must wait while a snapshot task runs.
    auto* snapshots = static_cast<SnapshotPanel*>(frame->view(kSnapshotsView));
    std::atomic<bool> release{false};
    ASSERT_TRUE(snapshots->startBackgroundTask(
        [&] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            snapshots->postTaskDone("done");
        },
        [] {}));
    fields[1]->SetValue(wxString::FromUTF8((dir / "snaps2").string()));
    guitest::click(save());
    EXPECT_TRUE(script.saw("Settings", "Wait until the running snapshot task has finished."));
    EXPECT_EQ(frame->appSettings().snapshotDir, snaps);
    release = true;
    ASSERT_TRUE(guitest::pumpUntil([&] { return !snapshots->isBusy(); }, 10000));

    // Undo puts everything back.
    guitest::click(buttonLabelled(view, "Undo changes"));
    EXPECT_FALSE(view->changed());
    EXPECT_EQ(fields[1]->GetValue().utf8_string(), snaps.string());
}

TEST_F(GuiSettingsView, ProfilesOpensNothingWhileATaskRuns) {
    guitest::DialogScript script(wxID_CANCEL);
    const fs::path game = legacyFolder();
    open({"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string()});
    frame->selectView(kSnapshotsView);
    guitest::pump(50);
    auto* view = static_cast<SnapshotPanel*>(frame->view(kSnapshotsView));
    wxButton* profiles = buttonLabelled(view, "Profiles...");
    ASSERT_NE(profiles, nullptr);
    EXPECT_TRUE(profiles->IsEnabled());
    guitest::click(profiles);
    EXPECT_TRUE(script.saw("Mod profiles", ""));  // idle: the dialog opens
    std::atomic<bool> release{false};
    ASSERT_TRUE(view->startBackgroundTask(
        [&] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            view->postTaskDone("done");
        },
        [] {}));
    const std::size_t before = script.seen.size();
    guitest::click(profiles);
    ASSERT_GT(script.seen.size(), before);
    EXPECT_NE(script.seen.back().message.find("Wait until the running snapshot task has finished."), std::string::npos);
    for (std::size_t i = before; i < script.seen.size(); ++i) EXPECT_NE(script.seen[i].title, "Mod profiles");
    release = true;
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isBusy(); }, 10000));
}

}  // namespace
}  // namespace apptest
