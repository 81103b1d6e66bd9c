// Pictures of windows with wx's GTK port: the widget draws itself into a
// cairo image.
#include "selftest/screenshot.h"

#include <cstdint>
#include <memory>

#include <cairo.h>
#include <gtk/gtk.h>

#include <wx/image.h>
#include <wx/window.h>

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

}  // namespace

Drawn drawWindow(wxWindow* window, wxImage& image) {
    GtkWidget* widget = window ? window->GetHandle() : nullptr;
    if (!widget) return Drawn::NoSize;
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    if (width <= 0 || height <= 0) return Drawn::NoSize;
    return drawWidget(widget, width, height, image) ? Drawn::Ok : Drawn::Failed;
}

}  // namespace selftest
