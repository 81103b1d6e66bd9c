#pragma once
// The toolkit's platform seam: every call that the program's look and its
// tests need from the windowing system goes through here, so that views and
// the shell never hold a platform `#ifdef`. Two forms, chosen by the build:
// native_gtk.cpp for wx's GTK 3 port, native_msw.cpp for its Windows port.
//
// GTK 3:
//   dark mode          GTK's "gtk-application-prefer-dark-theme" setting, set
//                      before the first window; native controls, lists and
//                      native dialogs follow it. Whether it took effect is
//                      read back from the theme (GTK_THEME may pin one), and
//                      the program's own colours follow what took effect;
//                      disabled fields: grey text on the field's dark
//                      ground through one CSS rule for the screen
//   high contrast      the GTK theme's name contains "HighContrast"
//   dark title bars    drawn by the window manager from the GTK theme: nothing to set
//   themed buttons,    GTK draws them from the theme: nothing to subclass
//   gauges, headers
//   owned list rows    the report list is wx's generic one: rows are painted on
//                      its inner main window (listRowWindow)
//   taskbar progress   no taskbar button to show it on: nothing
//   tooltip limits     GTK wraps and times tooltips itself: nothing
//   window pictures    gtk_widget_draw of the top-level widget into a cairo image
//
// Windows:
//   dark mode          where asked for and the system's apps setting
//                      (AppsUseLightTheme) is dark; the title bars through
//                      DWM's immersive dark mode attribute, the program's own
//                      colours for what it paints
//   high contrast      SPI_GETHIGHCONTRAST; the system colours throughout
//   DPI                per-monitor (version 2) from the program's manifest
//   owned list rows    the native list view: rows are the list itself
//   taskbar progress   the taskbar button's progress (ITaskbarList3)
//   tooltip limits     the tooltip control's width and display time
//   window pictures    PrintWindow of the client area, or the screen's pixels
//                      (a message box: the system's box while it is shown)
//   dark controls      the common controls have no dark colours of their own:
//                      each control is given the palette's colours by kind
//                      (darkenControls), and the system's dark visual style
//                      where it has one (buttons, scroll bars, lists, combo
//                      boxes on Windows 10 1809 and later)
#include <string>

#include <wx/image.h>
#include <wx/window.h>

class wxListCtrl;

namespace ui::theme {
struct Palette;
}

namespace ui::native {

// Fixed font, no cursor blink, no animations and fixed anti-aliasing for
// pictures that come out the same on every run (the test modes and the tests).
void useStableRendering();

// Asks the toolkit for its dark variant (or not); true when the theme in
// effect draws dark afterwards. A theme pinned by GTK_THEME decides by
// itself: "Adwaita" stays light when dark is asked for, "Adwaita:dark" stays
// dark when it is not.
bool preferDarkTheme(bool dark);

// True when the system's theme is a high-contrast one.
bool isHighContrastTheme();

// Whether the system asks programs for dark colours when the user chose none
// (GTK: the dark variant is the program's own default, so always).
bool systemPrefersDark();

// Gives a window, every control under it and every control made under it
// later the dark palette's colours where the toolkit's theme does not (page
// and dialog backgrounds, labels, boxes, fields, lists, choices, buttons,
// check boxes); disabled controls keep grey text on a dark ground. Controls
// that were given colours of their own keep them. Called once a top-level
// window or dialog is built, in dark mode only. GTK: its dark theme colours
// the controls itself; only disabled fields are given grey text on the
// field's dark ground (a rule for the whole screen, taken away again when
// the theme is chosen anew and is not dark).
void darkenControls(wxWindow* window, const theme::Palette& palette);

// Has a window and every control under it, and every control made under it
// later, drawn anew where a layout moves it, in every theme. Windows: the
// system's copy of a moved control's old pixels (under Wine) can bring
// along a neighbour's pixels or a label's old text, which nothing paints
// over afterwards. GTK: it draws moved widgets anew by itself; nothing to do.
void redrawMovedControls(wxWindow* window);

// Draws the top-level window's title bar dark (or not) where the program and
// not the window manager decides.
void setDarkTitleBar(wxWindow* topLevel, bool dark);

// How the program follows the monitors' scale, as the test modes report it.
std::string dpiAwareness(wxWindow* window);

// The face names of the program's fonts on this system.
std::string uiFaceName();
std::string monoFaceName();
std::string wordMarkFaceName();

// The window of a report list that shows its rows (where rows are painted);
// the list itself when it has no separate one.
wxWindow* listRowWindow(wxListCtrl* list);
// What a report list adds to the height of its small images to make a row's
// height (wx's generic list on GTK: 6 pixels).
int listRowMargin();

// The taskbar button's progress: percent 0 to 100, -1 indeterminate, -2 none.
void setTaskbarProgress(wxWindow* frame, int percent);

// The program's tooltip limits (maximum width in pixels, display time in ms).
void setTooltipLimits(int maxWidth, int autoPopMs);

// Gives a top-level window that was never shown its first size before it is
// shown. wx holds a new frame back until the window manager has told it its
// frame size, and GTK then shows it from the 2x1 placeholder allocation, too
// small for its menu bar (a Gtk-CRITICAL from gtk_distribute_natural_allocation
// at every start); with its own size it is shown at that size.
void prepareFirstShow(wxWindow* topLevel);

// True once the window manager has mapped the top-level window (wx shows a
// frame only when the window manager has told it its frame size, so a frame
// can still be unmapped after Show()).
bool isMapped(wxWindow* topLevel);
// The top-level window's place on the screen with the window manager's frame,
// as the X server has it now (wx's own idea lags behind the window manager's
// placement of a new window).
wxRect frameRect(wxWindow* topLevel);
// Moves the top-level window so that its frame (as frameRect has it) has its
// top-left corner at `topLeft`. Also a native message box while it is shown
// (on Windows the toolkit's message dialog has no window of its own; the
// system's box stands in for it here, in isMapped and frameRect; the system
// gives its box the focus itself).
void moveFrame(wxWindow* topLevel, const wxPoint& topLeft);
// Raises the top-level window and asks the window manager for the focus.
void present(wxWindow* topLevel);

// What the system's frame (borders and title bar, not a menu bar) adds to a
// top-level window's size: nothing where the window manager's frame lies
// outside the window (GTK), the borders and caption on Windows.
wxSize frameDecoration(wxWindow* topLevel);

// A picture of a shown top-level window (without the window manager's frame),
// also when it is covered; an invalid image when it cannot be made. A native
// message box is pictured while it is shown.
wxImage windowPicture(wxWindow* topLevel);

}  // namespace ui::native

class wxTextCtrl;

namespace ui::native {

// A multi-line text control's scrolling (its GtkTextView): the number of the
// first line that shows, and a new text that either keeps that line first
// (`keep`) or shows the line holding character `lineOf` first.
int firstVisibleLine(wxTextCtrl* text);
void setTextKeepingScroll(wxTextCtrl* text, const wxString& value, bool keep, long lineOf);

// The name assistive technology reads for a control (its ATK object); the
// window's own name stays as it is.
void setAccessibleName(wxWindow* window, const wxString& name);
wxString accessibleName(wxWindow* window);

}  // namespace ui::native

class wxListBox;

namespace ui::native {

// The height in pixels of one row of a list box (its GtkTreeView row with the
// space between rows), measured on its first item; 0 when it has none.
int listBoxRowHeight(wxListBox* box);

}  // namespace ui::native
