// The entry of the GUI tests: the tests run inside the toolkit's event loop,
// in one call posted after its first turn, as the program's test modes do.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <wx/app.h>
#include <wx/image.h>

namespace {

int g_result = 1;

class GuiTestApp : public wxApp {
public:
    bool OnInit() override {
        SetExitOnFrameDelete(false);
        // Stable pictures: one font, no blinking caret, no animations.
        g_object_set(gtk_settings_get_default(), "gtk-font-name", "DejaVu Sans 10", "gtk-cursor-blink", FALSE,
                     "gtk-enable-animations", FALSE, "gtk-xft-dpi", 96 * 1024, nullptr);
        CallAfter([this] {
            g_result = RUN_ALL_TESTS();
            ExitMainLoop();
        });
        return true;
    }
};

// A toolkit assertion fails the running test instead of opening a window.
void onAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
    ADD_FAILURE() << "wx assertion in " << func.utf8_string() << " (" << file.utf8_string() << ":" << line
                  << "): " << cond.utf8_string() << " " << msg.utf8_string();
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    wxSetAssertHandler(onAssert);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    wxApp::SetInstance(new GuiTestApp);
    wxEntry(argc, argv);
    return g_result;
}
