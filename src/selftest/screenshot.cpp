/*
 * Turns a window into a numbered PNG in the report's pictures folder. saveScreenshot() lets
 * pending painting finish, has drawWindow() fill an image, rejects a failed or blank one with a
 * report line, and only then takes the next number.
 */
#include "selftest/screenshot.h"

#include <cwctype>
#include <memory>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/window.h>

#include "selftest/test_report.h"

namespace selftest {

namespace {

bool isOneColour(const wxImage& image) {
    // Three bytes per pixel, each pixel compared with the first: a 2x1 image has 6 bytes and one
    // comparison, at i = 3. A single pixel counts as one colour.
    const unsigned char* data = image.GetData();
    const std::size_t bytes = static_cast<std::size_t>(image.GetWidth()) * image.GetHeight() * 3;
    for (std::size_t i = 3; i < bytes; i += 3) {
        if (data[i] != data[0] || data[i + 1] != data[1] || data[i + 2] != data[2]) return false;
    }
    return true;
}

}  // namespace

wxString pictureFileName(int number, const wxString& name) {
    wxString safe;
    for (wxUniChar c : name) {
        const wchar_t wc = static_cast<wchar_t>(c.GetValue());
        // Number 3 and "view 'A' at 80x60" give "03_view__A__at_80x60.png"; path separators are
        // replaced too, so a name cannot lead into another folder.
        safe << ((std::iswalnum(static_cast<wint_t>(wc)) || wc == L'-') ? c : wxUniChar('_'));
    }
    return wxString::Format("%02d_%s.png", number, safe);
}

void saveScreenshot(wxWindow* window, const wxString& name) {
    TestReport& r = report();
    if (r.picturesFolder.empty() || !window) return;
    window->Update();
    // True makes a nested Yield return quietly instead of raising an assertion.
    if (wxTheApp) wxTheApp->Yield(true);
    wxImage image;
    const Drawn drawn = drawWindow(window, image);
    if (drawn == Drawn::NoSize) return;
    if (drawn == Drawn::Failed) {
        logLine("    picture: could NOT be drawn (" + name + ")");
        return;
    }
    if (isOneColour(image)) {
        logLine("    picture: came out blank and was not saved (" + name + ")");
        return;
    }
    const wxString file = pictureFileName(++r.pictureCount, name);
    if (image.SaveFile(pathText(r.picturesFolder / textPath(file)), wxBITMAP_TYPE_PNG))
        logLine("    picture: " + file);
}

}  // namespace selftest
