#pragma once
// Pictures of windows for the test report: PNG files numbered in the order
// they were saved. The window draws itself (GTK's own drawing into an image;
// on Windows a top-level window prints itself), so a window that another one
// covers, or that lies partly off the screen, comes out as it is.
#include <wx/string.h>

class wxImage;
class wxWindow;

namespace selftest {

// "%02d_%s.png" with every character of name that is neither a letter nor a
// digit nor "-" replaced by "_".
wxString pictureFileName(int number, const wxString& name);

// Saves a picture of the window into the report's pictures folder and writes
// its line into the report; nothing when the folder is empty or window null.
void saveScreenshot(wxWindow* window, const wxString& name);

// Draws a shown window into an RGB image over white (screenshot_gtk.cpp,
// screenshot_msw.cpp): NoSize when it has no size yet.
enum class Drawn { Ok, NoSize, Failed };
Drawn drawWindow(wxWindow* window, wxImage& image);

}  // namespace selftest
