#pragma once
// The toolkit's platform seam: every call that the program's look and its
// tests need from the windowing system goes through here, so that views and
// the shell never hold a platform `#ifdef`. This build's form is GTK 3 (wx's
// GTK port):
//
//   dark mode          GTK's "gtk-application-prefer-dark-theme" setting, set
//                      before the first window; native controls, lists and
//                      native dialogs follow it
//   high contrast      the GTK theme's name contains "HighContrast"
//   dark title bars    drawn by the window manager from the GTK theme: nothing to set
//   themed buttons,    GTK draws them from the theme: nothing to subclass
//   gauges, headers
//   owned list rows    the report list is wx's generic one: rows are painted on
//                      its inner main window (listRowWindow)
//   taskbar progress   no taskbar button to show it on: nothing
//   tooltip limits     GTK wraps and times tooltips itself: nothing
//   window pictures    gtk_widget_draw of the top-level widget into a cairo image
#include <string>

#include <wx/image.h>
#include <wx/window.h>

class wxListCtrl;

namespace ui::native {

// Fixed font, no cursor blink, no animations and fixed anti-aliasing for
// pictures that come out the same on every run (the test modes and the tests).
void useStableRendering();

// Asks the toolkit for its dark variant (or not); true when it took effect.
bool preferDarkTheme(bool dark);

// True when the system's theme is a high-contrast one.
bool isHighContrastTheme();

// The face names of the program's fonts on this system.
std::string uiFaceName();
std::string monoFaceName();
std::string wordMarkFaceName();

// The window of a report list that shows its rows (where rows are painted);
// the list itself when it has no separate one.
wxWindow* listRowWindow(wxListCtrl* list);

// The taskbar button's progress: percent 0 to 100, -1 indeterminate, -2 none.
void setTaskbarProgress(wxWindow* frame, int percent);

// The program's tooltip limits (maximum width in pixels, display time in ms).
void setTooltipLimits(int maxWidth, int autoPopMs);

// A picture of a shown top-level window (without the window manager's frame),
// also when it is covered; an invalid image when it cannot be made.
wxImage windowPicture(wxWindow* topLevel);

}  // namespace ui::native
