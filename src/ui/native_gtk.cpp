#include "ui/native.h"

#include <atk/atk.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include "ui/theme.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

namespace ui::native {

namespace {

std::string cssColour(const wxColour& c) {
    return "rgb(" + std::to_string(c.Red()) + "," + std::to_string(c.Green()) + "," + std::to_string(c.Blue()) + ")";
}

// The screen's rule for disabled fields in the dark theme; empty otherwise.
void loadDisabledFieldRule(const std::string& css) {
    static GtkCssProvider* provider = nullptr;
    static std::string loaded;
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen || (css == loaded && provider)) return;
    if (!provider) {
        provider = gtk_css_provider_new();
        // Above the application priority at which the toolkit gives each
        // field the colours the program chose for it.
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_USER);
    }
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    loaded = css;
}

}  // namespace

void darkenControls(wxWindow*, const theme::Palette& palette) {
    // The dark GTK theme draws the native controls dark by itself. A field
    // the program gave its own colours (theme::styleWindowTree) keeps them
    // when it is disabled, which hides that it is off, and the theme's own
    // colours for a disabled field may be light: disabled fields get grey
    // text on the field's dark ground, as on Windows.
    auto part = [](unsigned char text, unsigned char field) {
        return static_cast<unsigned char>(std::lround(text * 0.45 + field * 0.55));
    };
    const wxColour& t = palette.text;
    const wxColour& f = palette.field;
    const wxColour grey(part(t.Red(), f.Red()), part(t.Green(), f.Green()), part(t.Blue(), f.Blue()));
    loadDisabledFieldRule("entry:disabled, spinbutton:disabled, spinbutton:disabled entry, textview:disabled, "
                          "textview:disabled text { background-color: " +
                          cssColour(f) + "; background-image: none; color: " + cssColour(grey) + "; }");
}

void useStableRendering() {
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita", "gtk-font-name", "DejaVu Sans 10", "gtk-cursor-blink", FALSE,
                 "gtk-enable-animations", FALSE, "gtk-xft-antialias", 1, "gtk-xft-hinting", 1, "gtk-xft-hintstyle",
                 "hintslight", "gtk-xft-rgba", "none", "gtk-xft-dpi", 96 * 1024, nullptr);
}

namespace {

double luminance(const GdkRGBA& c) { return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue; }

// Whether the theme in effect draws windows dark: the colours a plain top-level
// window gets from it, compared as the toolkit compares them (light text on a
// darker background).
bool themeDrawsDark() {
    GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkStyleContext* style = gtk_widget_get_style_context(probe);
    GdkRGBA background{}, text{};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_style_context_get_background_color(style, GTK_STATE_FLAG_NORMAL, &background);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_style_context_get_color(style, GTK_STATE_FLAG_NORMAL, &text);
    gtk_widget_destroy(probe);
    return luminance(text) > luminance(background);
}

}  // namespace

namespace {

// The focus ring of the dark variant: Adwaita draws every ring as a dashed
// line in 30% of the text colour, which on the dark variant's buttons is
// barely there; drawn in 70% it shows as clearly as on the light one.
void useDarkFocusRing(bool dark) {
    static GtkCssProvider* provider = nullptr;
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return;
    if (!provider) {
        provider = gtk_css_provider_new();
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    const char* css = dark ? "* { outline-color: alpha(currentColor, 0.7); }" : "";
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
}

}  // namespace

bool preferDarkTheme(bool dark) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    // Set the other value first: GTK reloads its theme only on a change, and
    // GTK_THEME (which pins a theme and its variant) is read at that reload.
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? FALSE : TRUE, nullptr);
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    const bool drawsDark = themeDrawsDark();
    useDarkFocusRing(drawsDark && !isHighContrastTheme());
    if (!drawsDark) loadDisabledFieldRule({});  // the rule of an earlier dark start goes
    return drawsDark;
}

bool isHighContrastTheme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    bool high = name && std::string(name).find("HighContrast") != std::string::npos;
    g_free(name);
    return high;
}

bool systemPrefersDark() { return true; }

void redrawMovedControls(wxWindow*) {
    // GTK draws a widget it moves anew where it lands.
}

void setDarkTitleBar(wxWindow*, bool) {
    // The window manager draws the title bar from the GTK theme's dark variant.
}

std::string dpiAwareness(wxWindow* window) {
    int scale = 1;
    if (window && window->GetHandle()) scale = gtk_widget_get_scale_factor(window->GetHandle());
    return "per monitor (GTK scale factor " + std::to_string(scale) + ")";
}

std::string uiFaceName() { return "DejaVu Sans"; }
std::string monoFaceName() { return "DejaVu Sans Mono"; }
std::string wordMarkFaceName() { return "DejaVu Sans"; }

wxWindow* listRowWindow(wxListCtrl* list) {
    if (!list) return nullptr;
    // wx's generic report list (the one on GTK) keeps its rows' window in a public member.
    const void* inner = list->m_mainWin;
    for (wxWindow* child : list->GetChildren())
        if (static_cast<const void*>(child) == inner) return child;
    return list;
}

int listRowMargin() { return 6; }

void setTaskbarProgress(wxWindow*, int) {}

void setTooltipLimits(int, int) {}

void prepareFirstShow(wxWindow* topLevel) {
    GtkWidget* widget = topLevel ? topLevel->GetHandle() : nullptr;
    if (!widget || !GTK_IS_WINDOW(widget) || gtk_widget_get_realized(widget)) return;
    GtkAllocation allocation{};
    gtk_widget_get_allocation(widget, &allocation);
    if (allocation.width > 1 || allocation.height > 1) return;
    const wxSize size = topLevel->GetClientSize();
    allocation.width = std::max(size.x, 2);
    allocation.height = std::max(size.y, 2);
    gtk_widget_set_allocation(widget, &allocation);
}

bool isMapped(wxWindow* topLevel) {
    GtkWidget* widget = topLevel ? topLevel->GetHandle() : nullptr;
    if (!widget || !gtk_widget_get_mapped(widget)) return false;
    GdkWindow* window = gtk_widget_get_window(widget);
    // GTK calls a window mapped once it has asked for it; the server's answer
    // (after the window manager has placed the window) clears "withdrawn".
    return window && gdk_window_is_viewable(window) &&
           !(gdk_window_get_state(window) & GDK_WINDOW_STATE_WITHDRAWN);
}

wxRect frameRect(wxWindow* topLevel) {
    GtkWidget* widget = topLevel ? topLevel->GetHandle() : nullptr;
    GdkWindow* window = widget ? gtk_widget_get_window(widget) : nullptr;
    if (!window) return topLevel ? topLevel->GetScreenRect() : wxRect();
    GdkRectangle r{};
    gdk_window_get_frame_extents(window, &r);
    return wxRect(r.x, r.y, r.width, r.height);
}

void moveFrame(wxWindow* topLevel, const wxPoint& topLeft) {
    // The window manager places the frame's corner where the window is moved.
    if (topLevel) topLevel->Move(topLeft);
}

void present(wxWindow* topLevel) {
    GtkWidget* widget = topLevel ? topLevel->GetHandle() : nullptr;
    if (!widget || !GTK_IS_WINDOW(widget)) return;
    guint32 stamp = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // A request with the server's time is one the window manager honours.
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window && GDK_IS_X11_WINDOW(window)) stamp = gdk_x11_get_server_time(window);
#endif
    gtk_window_present_with_time(GTK_WINDOW(widget), stamp);
}

wxSize frameDecoration(wxWindow*) { return wxSize(0, 0); }

wxImage windowPicture(wxWindow* topLevel) {
    if (!topLevel) return {};
    GtkWidget* widget = topLevel->GetHandle();
    if (!widget) return {};
    int w = gtk_widget_get_allocated_width(widget);
    int h = gtk_widget_get_allocated_height(widget);
    if (w <= 1 || h <= 1) return {};
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    wxImage image(w, h);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    unsigned char* out = image.GetData();
    for (int y = 0; y < h; ++y) {
        const unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < w; ++x) {
            // Premultiplied B, G, R, A: over white.
            const unsigned b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2], a = row[4 * x + 3];
            unsigned char* px = out + (static_cast<std::ptrdiff_t>(y) * w + x) * 3;
            px[0] = static_cast<unsigned char>(std::min(255u, r + (255 - a)));
            px[1] = static_cast<unsigned char>(std::min(255u, g + (255 - a)));
            px[2] = static_cast<unsigned char>(std::min(255u, b + (255 - a)));
        }
    }
    cairo_surface_destroy(surface);
    return image;
}

}  // namespace ui::native

namespace ui::native {

namespace {

GtkTextView* textViewOf(wxTextCtrl* text) {
    GtkWidget* widget = text ? text->GetConnectWidget() : nullptr;
    return widget && GTK_IS_TEXT_VIEW(widget) ? GTK_TEXT_VIEW(widget) : nullptr;
}

void scrollToLine(GtkTextView* view, int line) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter iter;
    gtk_text_buffer_get_iter_at_line(buffer, &iter, std::max(line, 0));
    // A mark, not the iterator: the new text's lines are not measured yet,
    // and the view scrolls to a mark once they are.
    GtkTextMark* mark = gtk_text_buffer_get_mark(buffer, "vintrel-first-line");
    if (mark)
        gtk_text_buffer_move_mark(buffer, mark, &iter);
    else
        mark = gtk_text_buffer_create_mark(buffer, "vintrel-first-line", &iter, TRUE);
    gtk_text_view_scroll_to_mark(view, mark, 0.0, TRUE, 0.0, 0.0);
}

}  // namespace

int firstVisibleLine(wxTextCtrl* text) {
    GtkTextView* view = textViewOf(text);
    if (!view) return 0;
    GdkRectangle rect;
    gtk_text_view_get_visible_rect(view, &rect);
    GtkTextIter iter;
    int top = 0;
    gtk_text_view_get_line_at_y(view, &iter, rect.y, &top);
    return gtk_text_iter_get_line(&iter);
}

void setTextKeepingScroll(wxTextCtrl* text, const wxString& value, bool keep, long lineOf) {
    GtkTextView* view = textViewOf(text);
    const int first = keep ? firstVisibleLine(text) : 0;
    text->Freeze();
    text->ChangeValue(value);
    if (view) {
        int line = first;
        if (!keep) {
            GtkTextIter iter;
            gtk_text_buffer_get_iter_at_offset(gtk_text_view_get_buffer(view), &iter,
                                               static_cast<gint>(std::max(lineOf, 0L)));
            line = gtk_text_iter_get_line(&iter);
        }
        scrollToLine(view, line);
    }
    text->Thaw();
}

void setAccessibleName(wxWindow* window, const wxString& name) {
    if (!window) return;
    for (GtkWidget* widget : {window->GetConnectWidget(), window->GetHandle()}) {
        if (!widget) continue;
        if (AtkObject* object = gtk_widget_get_accessible(widget)) atk_object_set_name(object, name.utf8_str());
    }
}

wxString accessibleName(wxWindow* window) {
    GtkWidget* widget = window ? window->GetConnectWidget() : nullptr;
    AtkObject* object = widget ? gtk_widget_get_accessible(widget) : nullptr;
    const char* name = object ? atk_object_get_name(object) : nullptr;
    return name ? wxString::FromUTF8(name) : wxString();
}

}  // namespace ui::native

namespace ui::native {

int listBoxRowHeight(wxListBox* box) {
    GtkTreeView* tree = box ? box->m_treeview : nullptr;
    if (!tree || box->GetCount() == 0) return 0;
    GtkTreeViewColumn* column = gtk_tree_view_get_column(tree, 0);
    GtkTreeModel* model = gtk_tree_view_get_model(tree);
    GtkTreeIter first;
    if (!column || !model || !gtk_tree_model_get_iter_first(model, &first)) return 0;
    if (gtk_widget_get_realized(GTK_WIDGET(tree))) {
        GtkTreePath* path = gtk_tree_model_get_path(model, &first);
        GdkRectangle area{};
        gtk_tree_view_get_background_area(tree, path, column, &area);
        gtk_tree_path_free(path);
        if (area.height > 0) return area.height;
    }
    gtk_tree_view_column_cell_set_cell_data(column, model, &first, FALSE, FALSE);
    gint height = 0;
    gtk_tree_view_column_cell_get_size(column, nullptr, nullptr, nullptr, nullptr, &height);
    gint separator = 0;
    gtk_widget_style_get(GTK_WIDGET(tree), "vertical-separator", &separator, nullptr);
    return height + separator;
}

}  // namespace ui::native
