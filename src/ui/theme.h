#pragma once
// The program's look: dark, light or high contrast, chosen once at start; the
// palette every owner-drawn control paints with, the tone colours, the fonts
// and the graphics context of owner-drawn controls.
#include <memory>
#include <string>

#include <wx/colour.h>
#include <wx/font.h>
#include <wx/graphics.h>

class wxDC;
class wxWindow;

namespace ui {

namespace theme {

enum Mode : int { kDark = 0, kLight = 1, kHighContrast = 2 };

struct Palette {
    wxColour header;
    wxColour headerLine;
    wxColour frameBorder;
    wxColour sideMenu;
    wxColour sideLine;
    wxColour sideText;
    wxColour selection;
    wxColour selectionText;
    wxColour window;
    wxColour field;
    wxColour text;
    wxColour mutedText;
    wxColour card;
    wxColour border;
    wxColour cardSelected;
    wxColour focus;
    wxColour tile;
    wxColour badge;
    wxColour badgeText;
    wxColour accent;
};

Palette darkPalette();
Palette lightPalette();
Palette highContrastPalette();

// Chooses the mode from the theme name ("light", "highcontrast", anything
// else dark) before the first window is made.
void apply(const std::string& name);
int mode();
const Palette& palette();

// Has a window's controls drawn anew where a layout moves them (every mode,
// see ui::native::redrawMovedControls); in dark mode also colours the window
// and its children the way the toolkit does not by itself (lists, trees,
// text fields, the status bar; on Windows every native control, see
// ui::native::darkenControls).
void styleWindowTree(wxWindow* window);
// Dark mode only: the title bar of a top-level window (see ui/native.h).
void darkTitleBar(wxWindow* topLevel);

}  // namespace theme

enum Tone : int { Ok = 0, Info = 1, Warning = 2, Error = 3, Muted = 4 };

// The text and row-background colours of a tone in the current mode; an
// invalid colour when the tone has none.
wxColour toneColour(int tone);
wxColour toneBackground(int tone);
// The window's text in the tone's colour, or the palette's text colour.
void setToneColour(wxWindow* window, int tone);

bool isHighContrast();

// Fonts by pixel height of `dip` device-independent pixels for `window`.
wxFont uiFont(const wxWindow* window, double dip, bool bold);
wxFont bodyFont(const wxWindow* window);
wxFont monoFont(const wxWindow* window);

// A graphics context on the device context with anti-aliasing; may be null.
std::unique_ptr<wxGraphicsContext> createGraphicsContext(wxDC& dc);

}  // namespace ui
