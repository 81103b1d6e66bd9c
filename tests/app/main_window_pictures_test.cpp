// Pictures of the main window in the light and the dark theme at the default
// and the minimum size, made under Xvfb.
#include <wx/image.h>

#include "app_fixture.h"
#include "ui/native.h"

namespace apptest {
namespace {

double meanBrightness(const wxImage& image, const wxRect& area) {
    double sum = 0;
    long n = 0;
    for (int y = area.GetTop(); y < area.GetBottom(); y += 3)
        for (int x = area.GetLeft(); x < area.GetRight(); x += 3) {
            sum += image.GetRed(x, y) + image.GetGreen(x, y) + image.GetBlue(x, y);
            ++n;
        }
    return n ? sum / (3.0 * n) : 0;
}

class GuiMainWindowPictures : public AppTest {};

TEST_F(GuiMainWindowPictures, LightAndDarkAtDefaultAndMinimumSize) {
    const fs::path game = legacyFolder();
    double headerBrightness[2] = {0, 0};
    const char* themes[2] = {"light", "dark"};
    for (int t = 0; t < 2; ++t) {
        // Dark needs GTK's dark variant: a GTK_THEME without ":dark" keeps the window light.
        testsupport::ScopedEnv env;
        if (t == 1) env.set("GTK_THEME", "Adwaita:dark");
        open({"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string()}, themes[t]);
        for (const char* size : {"default", "minimum"}) {
            if (std::string(size) == "minimum") frame->SetSize(frame->GetMinSize());
            frame->SetClientSize(frame->GetSize().x == frame->GetMinSize().x ? frame->GetClientSize()
                                                                                : frame->GetClientSize());
            guitest::pump(300);
            const fs::path file = guitest::shotsFolder() / (std::string("main_") + themes[t] + "_" + size + ".png");
            ASSERT_TRUE(guitest::savePicture(frame, file)) << file;
            const wxImage image = ui::native::windowPicture(frame);
            ASSERT_TRUE(image.IsOk());
            EXPECT_GE(image.GetWidth(), frame->FromDIP(940) - 2);
            if (std::string(size) == "default") {
                const wxRect header = frame->headerPanel()->GetScreenRect();
                const wxPoint origin = frame->GetClientAreaOrigin() + frame->GetScreenPosition();
                wxRect area(header.GetPosition() - frame->GetScreenPosition(), header.GetSize());
                area.Intersect(wxRect(0, 0, image.GetWidth(), image.GetHeight()));
                (void)origin;
                headerBrightness[t] = meanBrightness(image, area);
            }
        }
        guitest::destroyFrame(frame, 100);
    }
    // The header is light in the light theme and dark in the dark one.
    EXPECT_GT(headerBrightness[0], 180) << headerBrightness[0];
    EXPECT_LT(headerBrightness[1], 90) << headerBrightness[1];
}

}  // namespace
}  // namespace apptest
