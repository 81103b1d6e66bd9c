#include "selftest/screenshot.h"

#include <cwctype>
#include <memory>

#include <cairo.h>
#include <gtk/gtk.h>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/window.h>

#include "selftest/test_report.h"

namespace selftest {

namespace {

struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Draws the widget into an RGB image over white; false when it cannot be drawn.
bool drawWidget(GtkWidget* widget, int width, int height, wxImage& image) {
    std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
    {
        std::unique_ptr<cairo_t, ContextFree> cr(cairo_create(surface.get()));
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return false;
        gtk_widget_draw(widget, cr.get());
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return false;
    }
    cairo_surface_flush(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    if (!data) return false;
    image.Create(width, height, false);
    unsigned char* out = image.GetData();
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            // Premultiplied B, G, R, A (native byte order of a 32-bit pixel
            // on little-endian); composed over white.
            const std::uint32_t pixel = reinterpret_cast<const std::uint32_t*>(row)[x];
            const unsigned alpha = pixel >> 24;
            const unsigned red = (pixel >> 16) & 0xff, green = (pixel >> 8) & 0xff, blue = pixel & 0xff;
            *out++ = static_cast<unsigned char>(std::min(255u, red + 255 - alpha));
            *out++ = static_cast<unsigned char>(std::min(255u, green + 255 - alpha));
            *out++ = static_cast<unsigned char>(std::min(255u, blue + 255 - alpha));
        }
    }
    return true;
}

bool isOneColour(const wxImage& image) {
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
        safe << ((std::iswalnum(static_cast<wint_t>(wc)) || wc == L'-') ? c : wxUniChar('_'));
    }
    return wxString::Format("%02d_%s.png", number, safe);
}

void saveScreenshot(wxWindow* window, const wxString& name) {
    TestReport& r = report();
    if (r.picturesFolder.empty() || !window) return;
    window->Update();
    if (wxTheApp) wxTheApp->Yield(true);
    GtkWidget* widget = window->GetHandle();
    if (!widget) return;
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    if (width <= 0 || height <= 0) return;
    wxImage image;
    if (!drawWidget(widget, width, height, image)) {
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
