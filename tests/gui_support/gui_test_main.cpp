// The GUI test programs' main: the toolkit is started with an event loop when
// a display is there; pure-logic cases run without one.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include "app/main_frame.h"
#include "gui_support/gui_test.h"
#include "support/crash.h"
#include "ui/native.h"

namespace guitest {
namespace {
bool gDisplay = false;
}  // namespace
void setDisplay(bool on) { gDisplay = on; }
namespace {
}
bool haveDisplay() { return gDisplay; }
}  // namespace guitest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Under Wine the Windows program sees the X display it runs on the same
    // way (Wine hands the Unix environment on). A child process of a test
    // (support/crash.h) works on files alone: it starts no toolkit.
    const char* display = std::getenv("DISPLAY");
    const bool wantGui = display && *display && !testsupport::runsAsChild();
    if (!wantGui) {
        wxInitializer base;
        return RUN_ALL_TESTS();
    }
    // The program chooses Adwaita and its dark variant itself; GTK_THEME would
    // pin the light one.
#ifdef __WXGTK__
    ::unsetenv("GTK_THEME");
#endif
    wxDisableAsserts();
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) return 3;
    guitest::setDisplay(true);
    // Main windows of the tests ask no update server, unless a test sets its own.
    MainFrame::setUpdateSetupOverride([] {
        update::OfferSetup off;
        off.enabled = false;
        return off;
    });
    wxLog::SetActiveTarget(new wxLogStderr);
    ui::native::useStableRendering();
    int rc = 0;
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        rc = RUN_ALL_TESTS();
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return rc;
}
