// The fit, tab-order and keyboard checks over the program's real main window.
#include <gtest/gtest.h>

#include <iostream>

#include <wx/config.h>

#include "app/main_frame.h"
#include "foundation/settings_store.h"
#include "game/game_search.h"
#include "selftest/layout_checks.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest_fixture.h"
#include "support/scoped_env.h"

using namespace selftest;

// Builds the real main window over a throwaway game folder, lets the fit and keyboard checks write
// their report, and reads that report back through the fixture. The assertions take a PASS or a
// FAIL line alike, so they show that each check ran and reported, not that the layout is right.
class GuiMainWindowChecks : public SelfTestFixture {};

TEST_F(GuiMainWindowChecks, EveryCheckReportsOnTheRealWindow) {
    testsupport::ScopedEnv env;
    // The redirections come before the frame is built, so that settings loaded during construction
    // come from the temporary folder.
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("XDG_DATA_HOME", (dir / "data").string());
    env.set("XDG_CACHE_HOME", (dir / "cache").string());
    settings::useSettingsFile(dir / "settings.ini");
    gamedir::setCandidateOverride({});
    writeTextFile(dir / "game" / "GTA5.exe", "exe");
    writeTextFile(dir / "game" / "update" / "update.rpf", "rpf");
    auto* frame = new MainFrame({"vintrel", "--game-dir", (dir / "game").string(), "--snapshot-dir",
                                 (dir / "snaps").string()});
    frame->Show();
    pumpEvents(300);
    writeReportHeader(reportPath, "layout test");
    checkTextFit(frame, "main window");
    checkKeyboardWalk(frame, "main window", "");
    for (const auto& line : lines()) std::cout << line << "\n";
    // One line of each check at least, every one about the main window.
    EXPECT_TRUE(hasLineStarting("  PASS  main window: every text fits") ||
                hasLineStarting("  FAIL  main window: "));
    EXPECT_TRUE(hasLineStarting("  PASS  main window: the tab order follows the reading order") ||
                hasLineStarting("  FAIL  main window: tab order "));
    EXPECT_TRUE(hasLineStarting("  PASS  main window: keys: Tab reaches all ") ||
                hasLineStarting("  FAIL  main window: keys: "));
    EXPECT_GT(report().passed + report().failed, 2);
    // Destroy() on a top-level window only queues the deletion; pumping events afterwards lets it
    // happen.
    frame->Destroy();
    pumpEvents(60);
    // Set() hands back the previous global config object, which the caller then owns and must
    // delete.
    delete wxConfigBase::Set(nullptr);
}
