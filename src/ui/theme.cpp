/*
 * Holds the chosen mode and palette and derives the tone colours and the styling of controls from
 * them. theme::apply() must run first: until then the palette's colours are invalid. It registers
 * a hook that passes each modal dialog through styleWindowTree() and darkTitleBar(), then sets
 * gMode and gPalette together, which the functions below read. The fonts and the graphics context
 * come from helpers that do not depend on the mode.
 */
#include "ui/theme.h"

#include <cmath>

#include <wx/dc.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/modalhook.h>
#include <wx/settings.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>
#include <wx/window.h>

#include "ui/drawn_list.h"
#include "ui/native.h"

namespace ui {
namespace theme {
namespace {

int gMode = kLight;
Palette gPalette;

wxColour sys(wxSystemColour c) { return wxSystemSettings::GetColour(c); }

// Gives every modal dialog the theme's treatment before it shows (see
// styleWindowTree).
class DialogStyler : public wxModalDialogHook {
protected:
    // wxID_NONE lets the dialog go on to show; another value would be returned from ShowModal()
    // without showing it.
    int Enter(wxDialog* dialog) override {
        styleWindowTree(dialog);
        darkTitleBar(dialog);
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

DialogStyler& dialogStyler() {
    static DialogStyler styler;
    return styler;
}
bool gStylerRegistered = false;

}  // namespace

Palette darkPalette() {
    Palette p;
    p.header = wxColour(18, 33, 56);
    p.headerLine = wxColour(36, 55, 78);
    p.frameBorder = wxColour(54, 85, 115);
    p.sideMenu = wxColour(12, 27, 45);
    p.sideLine = wxColour(34, 55, 78);
    p.sideText = wxColour(162, 184, 207);
    p.selection = wxColour(23, 61, 96);
    p.selectionText = wxColour(228, 245, 255);
    p.window = wxColour(10, 18, 32);
    p.field = wxColour(16, 30, 48);
    p.text = wxColour(238, 244, 255);
    p.mutedText = wxColour(145, 169, 193);
    p.card = wxColour(16, 30, 48);
    p.border = wxColour(32, 56, 79);
    p.cardSelected = wxColour(17, 44, 72);
    p.focus = wxColour(56, 189, 248);
    p.tile = wxColour(18, 53, 80);
    p.badge = wxColour(18, 53, 80);
    p.badgeText = wxColour(143, 211, 255);
    p.accent = wxColour(56, 189, 248);
    return p;
}

Palette lightPalette() {
    Palette p;
    p.header = wxColour(233, 239, 246);
    p.headerLine = wxColour(201, 212, 224);
    p.frameBorder = wxColour(159, 178, 198);
    p.sideMenu = wxColour(233, 239, 246);
    p.sideLine = wxColour(201, 212, 224);
    p.sideText = wxColour(43, 61, 80);
    p.selection = wxColour(198, 226, 250);
    p.selectionText = wxColour(10, 37, 64);
    p.window = sys(wxSYS_COLOUR_BTNFACE);
    p.field = *wxWHITE;
    p.text = wxColour(20, 32, 43);
    p.mutedText = wxColour(74, 91, 110);
    p.card = *wxWHITE;
    p.border = wxColour(196, 207, 219);
    p.cardSelected = wxColour(220, 238, 253);
    p.focus = wxColour(11, 111, 184);
    p.tile = wxColour(220, 234, 247);
    p.badge = wxColour(220, 234, 247);
    p.badgeText = wxColour(11, 79, 133);
    p.accent = wxColour(11, 111, 184);
    return p;
}

// Takes each colour from the system, so the user's own contrast scheme shows; muted text, lines
// and borders share the plain text colour.
Palette highContrastPalette() {
    const wxColour window = sys(wxSYS_COLOUR_WINDOW), text = sys(wxSYS_COLOUR_WINDOWTEXT);
    Palette p;
    p.header = window;
    p.headerLine = text;
    p.frameBorder = text;
    p.sideMenu = window;
    p.sideLine = text;
    p.sideText = text;
    p.selection = sys(wxSYS_COLOUR_HIGHLIGHT);
    p.selectionText = sys(wxSYS_COLOUR_HIGHLIGHTTEXT);
    p.window = window;
    p.field = window;
    p.text = text;
    p.mutedText = text;
    p.card = window;
    p.border = text;
    p.cardSelected = sys(wxSYS_COLOUR_HIGHLIGHT);
    p.focus = text;
    p.tile = window;
    p.badge = window;
    p.badgeText = text;
    p.accent = sys(wxSYS_COLOUR_HOTLIGHT);
    return p;
}

void apply(const std::string& name) {
    // Every theme's dialogs: their moved controls are drawn anew; a dark
    // theme's are coloured too.
    if (!gStylerRegistered) {
        dialogStyler().Register();
        gStylerRegistered = true;
    }
    // High contrast in the system beats any name, even "dark".
    if (isHighContrast() || name == "highcontrast") {
        native::preferDarkTheme(false);
        gMode = kHighContrast;
        gPalette = highContrastPalette();
        return;
    }
    // Dark when asked for, and without a choice where the system asks for it;
    // what the toolkit's own controls draw decides in the end, so that
    // painted and native parts always match.
    if (native::preferDarkTheme(name == "dark" || (name != "light" && native::systemPrefersDark()))) {
        // The returned value decides, not the name: "dark" asks for true, "light" for false, and
        // an empty or unknown name for what the system prefers, yet a false result falls through
        // to light.
        gMode = kDark;
        gPalette = darkPalette();
        return;
    }
    gMode = kLight;
    gPalette = lightPalette();
}

int mode() { return gMode; }
const Palette& palette() { return gPalette; }

namespace {

// Recurses through the whole tree. DrawnList is tested first so that no later branch recolours it;
// its children, and those of controls that get no colours here, are still visited.
void styleControls(wxWindow* window) {
    const Palette& p = gPalette;
    if (dynamic_cast<DrawnList*>(window)) {
        // paints itself
    } else if (dynamic_cast<wxListCtrl*>(window) || dynamic_cast<wxTreeCtrl*>(window) ||
               dynamic_cast<wxTextCtrl*>(window)) {
        window->SetBackgroundColour(p.field);
        window->SetForegroundColour(p.text);
    } else if (dynamic_cast<wxStatusBar*>(window)) {
        window->SetBackgroundColour(p.header);
        window->SetForegroundColour(p.text);
    }
    for (wxWindow* child : window->GetChildren()) styleControls(child);
}

}  // namespace

void styleWindowTree(wxWindow* window) {
    if (!window) return;
    native::redrawMovedControls(window);
    if (gMode != kDark) return;
    styleControls(window);
    native::darkenControls(window, gPalette);
}

void darkTitleBar(wxWindow* topLevel) { native::setDarkTitleBar(topLevel, gMode == kDark); }

}  // namespace theme

namespace {
struct ToneColours {
    wxColour darkText, lightText, darkRow, lightRow;
};
// Indexed by Tone 0 to 3, Ok to Error; within an entry the order is dark text, light text, dark
// row, light row. Muted is 4 and must not index it: its text colour comes from the palette.
const ToneColours kTones[4] = {
    {wxColour(166, 243, 209), wxColour(0, 110, 0), wxColour(18, 61, 52), wxColour(225, 245, 225)},
    {wxColour(143, 211, 255), wxColour(11, 79, 133), wxColour(18, 53, 80), wxColour(230, 238, 250)},
    {wxColour(253, 186, 116), wxColour(180, 83, 9), wxColour(63, 51, 16), wxColour(255, 245, 200)},
    {wxColour(252, 165, 165), wxColour(170, 0, 0), wxColour(74, 24, 29), wxColour(255, 215, 215)},
};
}  // namespace

// Returns an invalid colour in high contrast and for tones outside 0 to 4, so callers test IsOk()
// before using it.
wxColour toneColour(int tone) {
    const int m = theme::mode();
    if (m == theme::kHighContrast) return wxNullColour;
    if (tone >= 0 && tone <= 3) return m == theme::kDark ? kTones[tone].darkText : kTones[tone].lightText;
    if (tone == Muted) return theme::palette().mutedText;
    return wxNullColour;
}

// Muted has no row colour: the range ends at 3.
wxColour toneBackground(int tone) {
    const int m = theme::mode();
    if (m == theme::kHighContrast || tone < 0 || tone > 3) return wxNullColour;
    return m == theme::kDark ? kTones[tone].darkRow : kTones[tone].lightRow;
}

void setToneColour(wxWindow* window, int tone) {
    if (!window) return;
    wxColour c = toneColour(tone);
    // Sets a colour in both cases, so that a window going back to no tone loses the former one.
    window->SetForegroundColour(c.IsOk() ? c : theme::palette().text);
    window->Refresh();
}

// Asks the native layer, not gMode: with the mode chosen by the name "highcontrast" this can be
// false while mode() is kHighContrast.
bool isHighContrast() { return native::isHighContrastTheme(); }

wxFont uiFont(const wxWindow* window, double dip, bool bold) {
    // FromDIP() takes whole numbers, so the size is scaled in eighths and divided afterwards: 12.5
    // becomes 100, at 200% 200, then 25 pixels, where rounding 12.5 to 13 first would give 26. The
    // division drops a remainder.
    const int eighths = static_cast<int>(std::lround(dip * 8));
    const int px = (window ? window->FromDIP(eighths) : eighths) / 8;
    // A width of 0 leaves the width to the font's own proportions.
    return wxFont(wxFontInfo(wxSize(0, px))
                      .Family(wxFONTFAMILY_DEFAULT)
                      .FaceName(native::uiFaceName())
                      .Weight(bold ? 700 : 400));
}

wxFont bodyFont(const wxWindow* window) { return uiFont(window, 14, false); }

wxFont monoFont(const wxWindow* window) {
    const int px = window ? window->FromDIP(13) : 13;
    return wxFont(wxFontInfo(wxSize(0, px)).Family(wxFONTFAMILY_TELETYPE).FaceName(native::monoFaceName()).Weight(400));
}

std::unique_ptr<wxGraphicsContext> createGraphicsContext(wxDC& dc) {
    // Gives null for a kind of device context it cannot draw on, so the caller must test the
    // result.
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::CreateFromUnknownDC(dc));
    if (gc) gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
    return gc;
}

}  // namespace ui
