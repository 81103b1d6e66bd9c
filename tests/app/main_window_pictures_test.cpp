// Pictures of the main window in the light and the dark theme at the default
// and the minimum size, and the look of its disabled fields, made under Xvfb.
#include <algorithm>
#include <cmath>

#include <wx/image.h>
#include <wx/textctrl.h>

#include "app_fixture.h"
#include "ui/native.h"
#include "ui/view_task.h"
#include "views/url_install_panel.h"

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

double luminance(const wxColour& c) { return (0.2126 * c.Red() + 0.7152 * c.Green() + 0.0722 * c.Blue()) / 255.0; }

double luminanceAt(const wxImage& image, int x, int y) {
    return luminance(wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)));
}

// A field as the window shows it: its ground (its right end, past the text)
// and how far its text stands out of it (the largest difference in
// luminance in its left half).
struct FieldLook {
    double ground = -1;
    double contrast = -1;
};

FieldLook lookOf(wxFrame* frame, wxTextCtrl* field) {
    const wxImage picture = ui::native::windowPicture(frame);
    FieldLook look;
    if (!picture.IsOk()) return look;
    const wxPoint at = field->GetScreenPosition() - guitest::screenRectOf(frame).GetPosition();
    const wxSize size = field->GetSize();
    const auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < picture.GetWidth() && y < picture.GetHeight(); };
    if (!inside(at.x + size.x - 6, at.y + size.y / 2)) return look;
    look.ground = luminanceAt(picture, at.x + size.x - 6, at.y + size.y / 2);
    for (int y = at.y + size.y / 3; y < at.y + 2 * size.y / 3; ++y)
        for (int x = at.x + 6; x < at.x + size.x / 2; ++x)
            if (inside(x, y)) look.contrast = std::max(look.contrast, std::fabs(luminanceAt(picture, x, y) - look.ground));
    return look;
}

// The first shown single-line text field under `window`, depth first.
wxTextCtrl* firstField(wxWindow* window) {
    for (wxWindow* child : window->GetChildren()) {
        if (!child->IsShown()) continue;
        if (auto* field = dynamic_cast<wxTextCtrl*>(child); field && !field->IsMultiLine()) return field;
        if (wxTextCtrl* below = firstField(child)) return below;
    }
    return nullptr;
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

// A disabled field keeps the field's ground of the theme and shows its text
// grey: dimmer than when it is enabled, and still there. In the dark theme
// the ground is the palette's dark field colour (a disabled field must not
// come out light), in the light theme a light one. The Install view's link
// field is disabled by a held preparation, as the user sees it; the fields
// of the Snapshots and Settings views are disabled as their tasks do.
TEST_F(GuiMainWindowPictures, DisabledFieldsKeepTheirGroundAndShowGreyText) {
    const fs::path game = legacyFolder();
    dir.write("archives/Four Plugins/plugins/Alpha.dll", "alpha");
    for (const char* theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        const bool dark = std::string(theme) == "dark";
        testsupport::ScopedEnv env;
        env.set("GTK_THEME", dark ? "Adwaita:dark" : "Adwaita");
        open({"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string()}, theme);
        frame->SetClientSize(frame->FromDIP(wxSize(1120, 720)));
        ASSERT_EQ(ui::theme::mode() == ui::theme::kDark, dark);
        for (int view : {kInstallView, kSnapshotsView, kSettingsView}) {
            SCOPED_TRACE(view);
            frame->selectView(view);
            guitest::pump(200);
            wxTextCtrl* field = view == kInstallView ? static_cast<UrlInstallPanel*>(frame->view(view))->linkField()
                                                     : firstField(frame->view(view));
            ASSERT_NE(field, nullptr);
            if (view == kInstallView)
                field->ChangeValue(wxString::FromUTF8((dir / "archives" / "Four Plugins").string()));
            else
                field->ChangeValue("Sample text in the field");
            guitest::pump(200);
            const FieldLook enabled = lookOf(frame, field);
            ASSERT_GE(enabled.ground, 0) << "the field lies outside the picture";

            std::unique_ptr<guitest::HeldJobs> held;
            if (view == kInstallView) {
                held = std::make_unique<guitest::HeldJobs>();
                auto* install = static_cast<UrlInstallPanel*>(frame->view(view));
                guitest::click(install->fetchButton());
                ASSERT_TRUE(guitest::pumpUntil([&] { return held->holding(); }));
            } else {
                field->Disable();
            }
            ASSERT_FALSE(field->IsEnabled());
            guitest::pump(300);
            const FieldLook disabled = lookOf(frame, field);
            EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / ("disabled_field_" + std::string(theme) +
                                                                               "_view" + std::to_string(view) + ".png")));

            if (dark) {
                EXPECT_LT(disabled.ground, 0.3) << "a disabled field comes out light";
                EXPECT_NEAR(disabled.ground, luminance(ui::theme::palette().field), 0.03);
            } else {
                EXPECT_GT(disabled.ground, 0.7);
            }
            EXPECT_LT(disabled.contrast, enabled.contrast - 0.1)
                << "the text of a disabled field is as clear as an enabled one's: enabled " << enabled.contrast
                << " on " << enabled.ground << ", disabled " << disabled.contrast << " on " << disabled.ground;
            EXPECT_GT(disabled.contrast, 0.15) << "the disabled text is gone";

            if (held) {
                auto* install = static_cast<UrlInstallPanel*>(frame->view(view));
                guitest::click(install->progressRow()->cancelButton());
                held.reset();
                ASSERT_TRUE(guitest::pumpUntil([install] { return !install->isBusy(); }, 10000));
            } else {
                field->Enable();
            }
        }
        guitest::destroyFrame(frame, 100);
    }
}

}  // namespace
}  // namespace apptest
