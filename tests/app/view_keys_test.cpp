// Esc and the keyboard focus in the views of the real main window, with the
// views' tasks started as a user starts them: clicked with the mouse, or
// with Enter in a field. The control that started a task turns itself off;
// the focus goes on to one that takes keys, and Esc presses the task's Cancel.
#include <gtest/gtest.h>

#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "app_fixture.h"
#include "gui_support/user_input.h"
#include "install/prepare.h"
#include "ui/game_check.h"
#include "ui/native.h"
#include "views/snapshot_panel.h"
#include "views/url_install_panel.h"

namespace apptest {
namespace {

using Clock = std::chrono::steady_clock;

void writeFile(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A snapshot folder that the store takes for complete.
void fakeSnapshot(const fs::path& folder) {
    writeFile(folder / "snapshot.manifest", "<vintrel-manifest>\t3\t0\t1\t4\nfile.bin\t4\t0\t\n<end>\t1\t4\n");
    writeFile(folder / "snapshot.info", "kind=manual\n");
    writeFile(folder / "file.bin", "data");
}

// Waits on a worker until `release` is set, for a minute at most (a window
// that waited for it would never set it: the test then fails, not hangs).
void holdUntil(const std::atomic<bool>& release) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!release && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The keyboard focus is on a control of `frame` that takes keys.
::testing::AssertionResult focusTakesKeys(wxWindow* frame) {
    wxWindow* focus = wxWindow::FindFocus();
    if (!focus) return ::testing::AssertionFailure() << "the focus is nowhere";
    if (wxGetTopLevelParent(focus) != frame) return ::testing::AssertionFailure() << "the focus is in another window";
    if (!focus->IsEnabled() || !focus->IsShownOnScreen())
        return ::testing::AssertionFailure() << "the focus is on a control that is off: " << focus->GetLabel();
    return ::testing::AssertionSuccess();
}

class GuiViewKeys : public AppTest {
protected:
    void TearDown() override {
        // A held download is detached: it goes at its cancel; wait until
        // none is left inside the road, which uses this fixture, before it goes.
        for (int i = 0; i < 10000 && inside.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        AppTest::TearDown();
        installer::setLinkRoad({});
        ui::GameRunCheck::lookAtOnceForTesting() = false;
    }

    // How many downloads were held, and how many of them saw their cancel.
    std::atomic<int> downloads{0}, cancelled{0};
    std::atomic<int> inside{0};
};

// Create and Restore... look at the game folder and the snapshot on a worker
// first, with Cancel on. Clicked with the mouse, each turns itself off with
// the focus on it: Esc still gives the task up, and nothing is made or asked.
TEST_F(GuiViewKeys, EscCancelsASnapshotTaskStartedWithTheMouse) {
    const fs::path game = legacyFolder(), snaps = dir / "snaps";
    fakeSnapshot(snaps / "one");
    open({"--game-dir", game.string(), "--snapshot-dir", snaps.string()});
    frame->selectView(kSnapshotsView);
    auto* view = static_cast<SnapshotPanel*>(frame->view(kSnapshotsView));
    auto settled = [&] { return !view->isListing() && !view->isReading() && !view->isBusy(); };
    ASSERT_TRUE(guitest::pumpUntil([&] { return settled() && view->list()->GetItemCount() == 1; }, 10000));
    ui::native::present(frame);
    guitest::pump(150);

    guitest::HeldReads held;
    guitest::DialogScript script(wxID_CANCEL);
    wxUIActionSimulator keys;
    for (const char* label : {"Create", "Restore..."}) {
        SCOPED_TRACE(label);
        held.hold();
        view->list()->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                   wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        wxButton* button = guitest::buttonLabelled(view, label);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->IsEnabled());
        const int before = held.reads();
        ASSERT_TRUE(guitest::clickWithMouse(button));
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.reads() > before; }, 10000));
        guitest::pump(150);
        EXPECT_TRUE(view->isChecking());
        EXPECT_FALSE(button->IsEnabled());
        EXPECT_TRUE(view->cancelButton()->IsEnabled());
        EXPECT_TRUE(focusTakesKeys(frame));
        keys.Char(WXK_ESCAPE);
        EXPECT_TRUE(guitest::pumpUntil([&] { return !view->isChecking(); }, 3000));
        held.release();
        ASSERT_TRUE(guitest::pumpUntil(settled, 10000));
        guitest::pump(50);
        EXPECT_TRUE(button->IsEnabled());
    }
    EXPECT_TRUE(script.seen.empty());
    int snapshots = 0;
    for (const auto& entry : fs::directory_iterator(snaps))
        if (entry.is_directory() && entry.path().filename().string()[0] != '_') ++snapshots;
    EXPECT_EQ(snapshots, 1);
}

// A link's preparation turns the link field and Fetch off while it runs:
// started with Enter in the field or with Fetch clicked with the mouse, the
// focus goes on, and Esc cancels the download.
TEST_F(GuiViewKeys, EscCancelsALinksPreparation) {
    ui::GameRunCheck::lookAtOnceForTesting() = true;
    open({"--game-dir", legacyFolder().string()});
    frame->selectView(kInstallView);
    auto* view = static_cast<UrlInstallPanel*>(frame->view(kInstallView));
    ui::native::present(frame);
    guitest::pump(150);
    installer::setLinkRoad([this](const std::string&, PreparedMod&, fs::path&, PrepareResult& result,
                               const installer::Progress&, const std::atomic<bool>& cancel) {
        ++inside;
        ++downloads;
        holdUntil(cancel);
        if (cancel) ++cancelled;
        result.error = "The download was stopped.";
        --inside;
        return false;
    });
    guitest::DialogScript script(wxID_OK);
    wxUIActionSimulator keys;
    const bool byMouse[] = {false, true};
    for (bool mouse : byMouse) {
        SCOPED_TRACE(mouse ? "Fetch clicked with the mouse" : "Enter in the link field");
        const int before = downloads;
        view->linkField()->ChangeValue("https://gta5-mods.com/vehicles/keys");
        if (mouse) {
            ASSERT_TRUE(guitest::clickWithMouse(view->fetchButton()));
        } else {
            view->linkField()->SetFocus();
            ASSERT_TRUE(guitest::pumpUntil([&] { return wxWindow::FindFocus() == view->linkField(); }, 3000));
            keys.Char(WXK_RETURN);
        }
        ASSERT_TRUE(guitest::pumpUntil([&] { return downloads > before; }, 10000));
        guitest::pump(150);
        EXPECT_TRUE(view->isBusy());
        EXPECT_FALSE(view->linkField()->IsEnabled());
        EXPECT_FALSE(view->fetchButton()->IsEnabled());
        EXPECT_TRUE(focusTakesKeys(frame));
        keys.Char(WXK_ESCAPE);
        ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isBusy(); }, 10000));
        EXPECT_EQ(cancelled.load(), before + 1);
        EXPECT_EQ(view->titleLabel()->GetLabel(), "Preparing the mod was cancelled.");
    }
}

}  // namespace
}  // namespace apptest
