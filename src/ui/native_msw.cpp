#include "ui/native.h"

#include <wx/msw/wrapwin.h>

#include <commctrl.h>
#include <dwmapi.h>
#include <uxtheme.h>
// The accessibility property store's class and property ids, defined here.
#include <initguid.h>
#include <oleacc.h>
#include <richedit.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/collpane.h>
#include <wx/font.h>
#include <wx/fontenum.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/msw/private.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/renderer.h>
#include <wx/settings.h>
#include <wx/spinctrl.h>
#include <wx/splitter.h>
#include <wx/srchctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/taskbarbutton.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>
#include <wx/toplevel.h>
#include <wx/treectrl.h>
#include <wx/weakref.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <string>

#include "ui/drawn_list.h"
#include "ui/theme.h"

namespace ui::native {

namespace {

HWND hwndOf(wxWindow* window) { return window ? static_cast<HWND>(window->GetHWND()) : nullptr; }

// The system's message box (a task dialog or a classic one, both of the
// dialog class) that this thread shows now for `owner`, or null.
HWND shownMessageBox(HWND owner) {
    struct Search {
        HWND owner, found;
    } search{owner, nullptr};
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM out) -> BOOL {
            auto* s = reinterpret_cast<Search*>(out);
            wchar_t name[16] = {};
            GetClassNameW(hwnd, name, 16);
            if (!IsWindowVisible(hwnd) || std::wstring_view(name) != L"#32770" || wxFindWinFromHandle(hwnd))
                return TRUE;
            if (s->owner && GetWindow(hwnd, GW_OWNER) != s->owner) return TRUE;
            s->found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A top-level window's handle; for a message box, the system's box while it
// is shown (the toolkit's message dialog has no window of its own).
HWND topLevelHwnd(wxWindow* topLevel) {
    HWND hwnd = hwndOf(topLevel);
    if (hwnd || !dynamic_cast<wxMessageDialog*>(topLevel)) return hwnd;
    wxWindow* parent = topLevel->GetParent() ? wxGetTopLevelParent(topLevel->GetParent()) : nullptr;
    return shownMessageBox(hwndOf(parent));
}

// DWMWA_USE_IMMERSIVE_DARK_MODE: 20 since Windows 10 20H1 (older SDKs lack the name).
constexpr DWORD kImmersiveDarkMode = 20;

bool gDark = false;

// Whether the system has a font of that face name. Only what it lists
// counts: the toolkit's own check also takes the substitutes "MS Shell Dlg"
// and "MS Shell Dlg 2", which GDI maps to a real face but GDI+ cannot use.
bool hasFace(const wxString& face) {
    static const wxArrayString listed = wxFontEnumerator::GetFacenames();
    for (const wxString& name : listed)
        if (name.IsSameAs(face, false)) return true;
    return false;
}

}  // namespace

void useStableRendering() {
    // The system draws with its own fonts and colours; the test modes take
    // them as they are (Wine's are the same on every run).
}

bool systemPrefersDark() {
    DWORD value = 1, size = sizeof(value);
    const LSTATUS status =
        RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
    return status == ERROR_SUCCESS && value == 0;
}

bool isHighContrastTheme() {
    HIGHCONTRASTW contrast{};
    contrast.cbSize = sizeof(contrast);
    return SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(contrast), &contrast, 0) &&
           (contrast.dwFlags & HCF_HIGHCONTRASTON);
}

bool preferDarkTheme(bool dark) {
    // The controls keep the system's colours (wx 3.2 has no dark common
    // controls); the program paints its own parts dark and the title bars
    // follow. High contrast always takes the system colours.
    gDark = dark && !isHighContrastTheme();
    for (wxWindow* top : wxTopLevelWindows) setDarkTitleBar(top, gDark);
    return gDark;
}

void setDarkTitleBar(wxWindow* topLevel, bool dark) {
    HWND hwnd = hwndOf(topLevel);
    if (!hwnd) return;
    const BOOL value = dark ? TRUE : FALSE;
    // Older systems (and Wine) do not know the attribute: the title bar stays as it is.
    DwmSetWindowAttribute(hwnd, kImmersiveDarkMode, &value, sizeof(value));
}

std::string dpiAwareness(wxWindow* window) {
    // The window's own awareness (it is fixed when the window is made), the
    // thread's for no window.
    HWND hwnd = hwndOf(window);
    const DPI_AWARENESS_CONTEXT context = hwnd ? GetWindowDpiAwarenessContext(hwnd) : GetThreadDpiAwarenessContext();
    std::string name = "unaware";
    if (AreDpiAwarenessContextsEqual(context, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))
        name = "per monitor v2";
    else if (AreDpiAwarenessContextsEqual(context, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE))
        name = "per monitor";
    else if (AreDpiAwarenessContextsEqual(context, DPI_AWARENESS_CONTEXT_SYSTEM_AWARE))
        name = "system";
    const UINT dpi = hwnd ? GetDpiForWindow(hwnd) : GetDpiForSystem();
    return name + " (" + std::to_string(dpi) + " dpi)";
}

std::string uiFaceName() {
    // Segoe UI (Windows 10 and 11), else the system's message font, else a
    // common face, whichever the system lists: the message font may name a
    // substitute (Wine without Windows fonts gives "MS Shell Dlg"), and text
    // that the graphics context (GDI+) draws in a face it cannot find does not
    // show at all.
    const wxString message = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).GetFaceName();
    for (const wxString& face : {wxString("Segoe UI"), message, wxString("Tahoma"), wxString("Arial"),
                                 wxString("DejaVu Sans")})
        if (!face.empty() && hasFace(face)) return face.utf8_string();
    return message.empty() ? std::string("Segoe UI") : message.utf8_string();
}

std::string monoFaceName() {
    for (const char* face : {"Consolas", "Cascadia Mono", "Lucida Console", "Courier New", "DejaVu Sans Mono"})
        if (hasFace(face)) return face;
    return "Courier New";
}

std::string wordMarkFaceName() { return uiFaceName(); }

wxWindow* listRowWindow(wxListCtrl* list) { return list; }

// The native list view makes a row one pixel taller than its small images.
int listRowMargin() { return 1; }

void setTaskbarProgress(wxWindow* frame, int percent) {
    auto* top = dynamic_cast<wxFrame*>(frame);
    wxTaskBarButton* button = top ? top->MSWGetTaskBarButton() : nullptr;
    if (!button) return;
    if (percent == -2) {
        button->SetProgressState(wxTASKBAR_BUTTON_NO_PROGRESS);
    } else if (percent < 0) {
        button->PulseProgress();
    } else {
        button->SetProgressRange(100);
        button->SetProgressValue(std::clamp(percent, 0, 100));
    }
}

void setTooltipLimits(int maxWidth, int autoPopMs) {
    wxToolTip::SetMaxWidth(maxWidth);
    wxToolTip::SetAutoPop(autoPopMs);
}

void prepareFirstShow(wxWindow*) {
    // A Windows top-level window has its size from its creation on.
}

bool isMapped(wxWindow* topLevel) {
    HWND hwnd = topLevelHwnd(topLevel);
    return hwnd && IsWindowVisible(hwnd) && !IsIconic(hwnd);
}

wxRect frameRect(wxWindow* topLevel) {
    HWND hwnd = topLevelHwnd(topLevel);
    if (!hwnd) return topLevel ? topLevel->GetScreenRect() : wxRect();
    // The visible frame: without the invisible resize borders DWM adds around it.
    RECT r{};
    if (FAILED(DwmGetWindowAttribute(hwnd, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof(r))) && !GetWindowRect(hwnd, &r))
        return topLevel->GetScreenRect();
    return wxRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

void moveFrame(wxWindow* topLevel, const wxPoint& topLeft) {
    HWND hwnd = topLevelHwnd(topLevel);
    if (!hwnd) {
        if (topLevel) topLevel->Move(topLeft);
        return;
    }
    // The window's rectangle holds DWM's invisible borders round the visible
    // frame: it is moved so that the frame comes to `topLeft`.
    RECT outer{};
    if (!GetWindowRect(hwnd, &outer)) return;
    const wxRect visible = frameRect(topLevel);
    SetWindowPos(hwnd, nullptr, topLeft.x + (outer.left - visible.x), topLeft.y + (outer.top - visible.y), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void present(wxWindow* topLevel) {
    // Not a message box's stand-in: the system activates its box itself, and
    // a box brought forward from outside under Wine can leave the dialog's
    // loop waiting.
    HWND hwnd = hwndOf(topLevel);
    if (!hwnd) return;
    if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    BringWindowToTop(hwnd);
    SetForegroundWindow(hwnd);
}

namespace {

bool isOneColour(const wxImage& image) {
    const unsigned char* data = image.GetData();
    const std::size_t bytes = static_cast<std::size_t>(image.GetWidth()) * image.GetHeight() * 3;
    for (std::size_t i = 3; i < bytes; i += 3)
        if (data[i] != data[0] || data[i + 1] != data[1] || data[i + 2] != data[2]) return false;
    return true;
}

}  // namespace

wxSize frameDecoration(wxWindow* topLevel) {
    HWND hwnd = hwndOf(topLevel);
    if (!hwnd) return wxSize(0, 0);
    RECT rect{0, 0, 0, 0};
    const DWORD style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE));
    const DWORD exStyle = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
    if (!::AdjustWindowRectEx(&rect, style, FALSE, exStyle)) return wxSize(0, 0);
    return wxSize(rect.right - rect.left, rect.bottom - rect.top);
}

wxImage windowPicture(wxWindow* topLevel) {
    HWND hwnd = hwndOf(topLevel);
    // A message box has no window of the toolkit: the system's box is
    // pictured while it is shown.
    HWND box = hwnd ? nullptr : topLevelHwnd(topLevel);
    wxSize size;
    if (hwnd) {
        // The toolkit's client area: without a frame's status bar.
        size = topLevel->GetClientSize();
    } else if (box) {
        RECT client{0, 0, 0, 0};
        if (GetClientRect(box, &client)) size = wxSize(client.right - client.left, client.bottom - client.top);
    }
    if (size.x <= 1 || size.y <= 1) return {};
    wxBitmap bitmap(size.x, size.y, 24);
    {
        wxMemoryDC memory(bitmap);
        memory.SetBackground(*wxWHITE_BRUSH);
        memory.Clear();
        // The window draws itself, also where it is covered (PW_RENDERFULLCONTENT: 2).
        const bool printed = PrintWindow(hwnd ? hwnd : box, static_cast<HDC>(memory.GetHDC()), PW_CLIENTONLY | 2);
        memory.SelectObject(wxNullBitmap);
        wxImage image = bitmap.ConvertToImage();
        if (printed && image.IsOk() && !isOneColour(image)) return image;
    }
    // What the screen shows of it (a window that does not print itself).
    wxMemoryDC memory(bitmap);
    if (hwnd) {
        wxClientDC screen(topLevel);
        memory.Blit(0, 0, size.x, size.y, &screen, 0, 0);
    } else if (HDC screen = GetDC(box)) {
        BitBlt(static_cast<HDC>(memory.GetHDC()), 0, 0, size.x, size.y, screen, 0, 0, SRCCOPY);
        ReleaseDC(box, screen);
    }
    memory.SelectObject(wxNullBitmap);
    return bitmap.ConvertToImage();
}

}  // namespace ui::native

namespace ui::native {

namespace {

HWND editOf(wxTextCtrl* text) { return text && text->IsMultiLine() ? hwndOf(text) : nullptr; }

}  // namespace

int firstVisibleLine(wxTextCtrl* text) {
    HWND edit = editOf(text);
    return edit ? static_cast<int>(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0)) : 0;
}

void setTextKeepingScroll(wxTextCtrl* text, const wxString& value, bool keep, long lineOf) {
    HWND edit = editOf(text);
    const int first = keep ? firstVisibleLine(text) : 0;
    text->Freeze();
    text->ChangeValue(value);
    if (edit) {
        const int line = keep ? first
                              : static_cast<int>(SendMessageW(edit, EM_EXLINEFROMCHAR, 0,
                                                              static_cast<LPARAM>(std::max(lineOf, 0L))));
        const int now = firstVisibleLine(text);
        SendMessageW(edit, EM_LINESCROLL, 0, line - now);
    }
    text->Thaw();
}

namespace {

// The system's accessibility property store (oleacc): names given to a window
// there are what screen readers read for it.
IAccPropServices* propertyServices() {
    static IAccPropServices* services = [] {
        IAccPropServices* s = nullptr;
        if (FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER, IID_IAccPropServices,
                                    reinterpret_cast<void**>(&s))))
            s = nullptr;
        return s;
    }();
    return services;
}

}  // namespace

void setAccessibleName(wxWindow* window, const wxString& name) {
    HWND hwnd = hwndOf(window);
    IAccPropServices* services = propertyServices();
    if (!hwnd || !services) return;
    services->SetHwndPropStr(hwnd, OBJID_CLIENT, CHILDID_SELF, PROPID_ACC_NAME, name.wc_str());
}

wxString accessibleName(wxWindow* window) {
    HWND hwnd = hwndOf(window);
    if (!hwnd) return {};
    IAccessible* accessible = nullptr;
    if (FAILED(AccessibleObjectFromWindow(hwnd, OBJID_CLIENT, IID_IAccessible, reinterpret_cast<void**>(&accessible))) ||
        !accessible)
        return {};
    VARIANT self;
    VariantInit(&self);
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR name = nullptr;
    wxString out;
    if (SUCCEEDED(accessible->get_accName(self, &name)) && name) {
        out = wxString(name, SysStringLen(name));
        SysFreeString(name);
    }
    accessible->Release();
    return out;
}

}  // namespace ui::native

namespace ui::native {

int listBoxRowHeight(wxListBox* box) {
    HWND hwnd = hwndOf(box);
    if (!hwnd || box->GetCount() == 0) return 0;
    const LRESULT height = SendMessageW(hwnd, LB_GETITEMHEIGHT, 0, 0);
    return height == LB_ERR ? 0 : static_cast<int>(height);
}

}  // namespace ui::native

namespace ui::native {

namespace {

// What the dark controls are drawn with: the palette's colours, and brushes
// for the fields that the program answers the system's colour questions with.
struct DarkColours {
    wxColour window, field, text, disabledText, heading, headingLine, selection, selectionText;
    HBRUSH fieldBrush = nullptr;
    HBRUSH headingBrush = nullptr;
};
DarkColours gDarkColours;

wxColour mix(const wxColour& a, const wxColour& b, double share) {
    auto part = [share](unsigned char x, unsigned char y) {
        return static_cast<unsigned char>(std::lround(x * share + y * (1 - share)));
    };
    return wxColour(part(a.Red(), b.Red()), part(a.Green(), b.Green()), part(a.Blue(), b.Blue()));
}

// Whether the system's visual styles have that class ("App::Class"): the
// dark ones ("DarkMode_Explorer::Button", …) exist on Windows 10 version
// 1809 and later; elsewhere (older systems, Wine) a control given such a
// style would keep its light one.
bool hasVisualStyle(const wchar_t* appAndClass) {
    HTHEME theme = OpenThemeData(nullptr, appAndClass);
    if (!theme) return false;
    CloseThemeData(theme);
    return true;
}
bool darkButtons() {
    static const bool has = hasVisualStyle(L"DarkMode_Explorer::Button");
    return has;
}
bool darkScrollBars() {
    static const bool has = hasVisualStyle(L"DarkMode_Explorer::ScrollBar");
    return has;
}
bool darkHeaders() {
    static const bool has = hasVisualStyle(L"DarkMode_ItemsView::Header");
    return has;
}
bool darkComboBoxes() {
    static const bool has = hasVisualStyle(L"DarkMode_CFD::Combobox");
    return has;
}

bool isField(wxWindow* w) {
    return dynamic_cast<wxTextCtrl*>(w) || dynamic_cast<wxChoice*>(w) || dynamic_cast<wxSpinCtrl*>(w) ||
           dynamic_cast<wxListBox*>(w) || dynamic_cast<wxSearchCtrl*>(w);
}

const wchar_t kFieldMark[] = L"VintrelDarkField";
const wchar_t kListMark[] = L"VintrelDarkList";

// The rows of a darkened report list (its parent is asked how to draw
// them). A selected row of a list without the focus is drawn by the system
// in its light face colour (under Wine also with the list's light text on
// it): it is drawn in the palette's selection colours instead, as the row
// is not marked selected for the system's drawing. Everything else is the
// toolkit's (its row colours) and the system's.
LRESULT darkListCustomDraw(HWND parent, UINT message, WPARAM wParam, NMLVCUSTOMDRAW* draw) {
    const HWND list = draw->nmcd.hdr.hwndFrom;
    const LRESULT result = DefSubclassProc(parent, message, wParam, reinterpret_cast<LPARAM>(draw));
    const DWORD stage = draw->nmcd.dwDrawStage;
    if (!gDark) return result;
    if (stage == CDDS_PREPAINT) return result | CDRF_NOTIFYITEMDRAW;
    if (stage != CDDS_ITEMPREPAINT && stage != (CDDS_ITEMPREPAINT | CDDS_SUBITEM)) return result;
    if (result & CDRF_SKIPDEFAULT) return result;  // drawn whole by the toolkit
    const int row = static_cast<int>(draw->nmcd.dwItemSpec);
    if (GetFocus() == list || !(ListView_GetItemState(list, row, LVIS_SELECTED) & LVIS_SELECTED)) return result;
    draw->nmcd.uItemState &= ~CDIS_SELECTED;
    draw->clrText = wxColourToRGB(gDarkColours.selectionText);
    draw->clrTextBk = wxColourToRGB(gDarkColours.selection);
    return stage == CDDS_ITEMPREPAINT ? (result | CDRF_NOTIFYSUBITEMDRAW) : result;
}

BOOL CALLBACK markField(HWND hwnd, LPARAM) {
    SetPropW(hwnd, kFieldMark, reinterpret_cast<HANDLE>(1));
    return TRUE;
}

// A disabled field asks its parent for its colours like an enabled one, but
// the toolkit answers with the light dialog colour: the parent's answer is
// taken over for disabled fields (grey text on the field's dark ground).
LRESULT CALLBACK darkParentProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    switch (message) {
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORLISTBOX: {
            // Fields are marked where they are darkened (with the text box
            // of a spin control, which the toolkit answers for with the
            // system's colours).
            HWND child = reinterpret_cast<HWND>(lParam);
            if (!child || !GetPropW(child, kFieldMark) || !gDarkColours.fieldBrush) break;
            const bool enabled = IsWindowEnabled(child);
            if (enabled && wxFindWinFromHandle(child)) break;
            HDC dc = reinterpret_cast<HDC>(wParam);
            SetTextColor(dc, wxColourToRGB(enabled ? gDarkColours.text : gDarkColours.disabledText));
            SetBkColor(dc, wxColourToRGB(gDarkColours.field));
            return reinterpret_cast<LRESULT>(gDarkColours.fieldBrush);
        }
        case WM_NOTIFY: {
            auto* header = reinterpret_cast<NMHDR*>(lParam);
            if (header && header->code == NM_CUSTOMDRAW && GetPropW(header->hwndFrom, kListMark))
                return darkListCustomDraw(hwnd, message, wParam, reinterpret_cast<NMLVCUSTOMDRAW*>(lParam));
            break;
        }
        case WM_NCDESTROY:
            RemoveWindowSubclass(hwnd, darkParentProc, 1);
            break;
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

// The frame of a field or list with a sunken or flat border: the system (and
// the visual style under Wine) draws it in light colours; it is drawn over
// in the palette's border colour, on the field's ground inside it.
void paintDarkEdge(HWND hwnd) {
    RECT window;
    if (!gDark || !GetWindowRect(hwnd, &window)) return;
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    // The frame's width: the client area's inset at the left and at the top
    // (the scroll bars lie inside the frame, right and below).
    const int edge = std::min(origin.x - window.left, origin.y - window.top);
    if (edge <= 0) return;
    OffsetRect(&window, -window.left, -window.top);
    HDC dc = GetWindowDC(hwnd);
    if (!dc) return;
    HBRUSH line = CreateSolidBrush(wxColourToRGB(gDarkColours.headingLine));
    RECT ring = window;
    for (int i = 0; i < edge; ++i) {
        FrameRect(dc, &ring, i == 0 ? line : gDarkColours.fieldBrush);
        InflateRect(&ring, -1, -1);
    }
    DeleteObject(line);
    ReleaseDC(hwnd, dc);
}

LRESULT CALLBACK darkEdgeProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    switch (message) {
        case WM_NCPAINT: {
            const LRESULT result = DefSubclassProc(hwnd, message, wParam, lParam);
            paintDarkEdge(hwnd);
            return result;
        }
        case WM_NCDESTROY:
            RemoveWindowSubclass(hwnd, darkEdgeProc, 1);
            break;
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

// Gives a darkened control with a border its dark frame: a sunken, static
// or simple border of the system's, or the visual style's field border that
// the toolkit draws for its themed border (without a style of the system's).
void darkenEdge(HWND hwnd, bool themedBorder) {
    if (!hwnd) return;
    const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE), exStyle = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    if (!themedBorder && !(exStyle & (WS_EX_CLIENTEDGE | WS_EX_STATICEDGE)) && !(style & WS_BORDER)) return;
    SetWindowSubclass(hwnd, darkEdgeProc, 1, 0);
    RedrawWindow(hwnd, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE);
}

// A window painted whole by the program: `paint(dc, client)` draws with the
// window's font into the painting's DC for WM_PAINT and into the given one
// for WM_PRINTCLIENT (a picture of the window).
template <typename Paint>
LRESULT paintWhole(HWND hwnd, UINT message, WPARAM wParam, Paint&& paint) {
    PAINTSTRUCT ps;
    HDC dc = message == WM_PAINT ? BeginPaint(hwnd, &ps) : reinterpret_cast<HDC>(wParam);
    RECT client;
    GetClientRect(hwnd, &client);
    HGDIOBJ oldFont = nullptr;
    if (auto font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0))) oldFont = SelectObject(dc, font);
    paint(dc, client);
    if (oldFont) SelectObject(dc, oldFont);
    if (message == WM_PAINT) EndPaint(hwnd, &ps);
    return 0;
}

// A list's column headings where the system has no dark style for them
// (older systems, Wine): drawn whole here, each heading's text in its own
// alignment between thin dividing lines on the dark ground.
LRESULT CALLBACK darkHeaderProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    switch (message) {
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
        case WM_PRINTCLIENT:
            return paintWhole(hwnd, message, wParam, [hwnd](HDC dc, const RECT& client) {
                FillRect(dc, &client, gDarkColours.headingBrush);
                HPEN pen = CreatePen(PS_SOLID, 1, wxColourToRGB(gDarkColours.headingLine));
                HGDIOBJ oldPen = SelectObject(dc, pen);
                SetBkMode(dc, TRANSPARENT);
                SetTextColor(dc, wxColourToRGB(gDarkColours.text));
                const int count = Header_GetItemCount(hwnd);
                for (int i = 0; i < count; ++i) {
                    RECT r;
                    if (!Header_GetItemRect(hwnd, i, &r)) continue;
                    wchar_t text[260] = {};
                    HDITEMW item{};
                    item.mask = HDI_TEXT | HDI_FORMAT;
                    item.pszText = text;
                    item.cchTextMax = static_cast<int>(std::size(text));
                    if (!Header_GetItem(hwnd, i, &item)) continue;
                    MoveToEx(dc, r.right - 1, r.top + 3, nullptr);
                    LineTo(dc, r.right - 1, r.bottom - 3);
                    RECT t = r;
                    InflateRect(&t, -6, 0);
                    const int justify = item.fmt & HDF_JUSTIFYMASK;
                    const UINT align = justify == HDF_RIGHT ? DT_RIGHT : justify == HDF_CENTER ? DT_CENTER : DT_LEFT;
                    DrawTextW(dc, text, -1, &t, align | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
                }
                MoveToEx(dc, client.left, client.bottom - 1, nullptr);
                LineTo(dc, client.right, client.bottom - 1);
                SelectObject(dc, oldPen);
                DeleteObject(pen);
            });
        case WM_NCDESTROY:
            RemoveWindowSubclass(hwnd, darkHeaderProc, 1);
            break;
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

// The closed face of a choice box where the system has no dark style for
// it: the plain style's own drawing keeps the light colours (under Wine),
// so the face is drawn here: the chosen text on the field's ground, framed,
// with the drop arrow. The box draws its text outside of its painting too
// (on focus and on a new choice): it is painted anew after those.
LRESULT CALLBACK darkChoiceProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    switch (message) {
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
        case WM_PRINTCLIENT:
            return paintWhole(hwnd, message, wParam, [hwnd](HDC dc, const RECT& client) {
                FillRect(dc, &client, gDarkColours.fieldBrush);
                const bool enabled = IsWindowEnabled(hwnd);
                const COLORREF ink = wxColourToRGB(enabled ? gDarkColours.text : gDarkColours.disabledText);
                HPEN pen = CreatePen(PS_SOLID, 1, wxColourToRGB(gDarkColours.headingLine));
                HGDIOBJ oldPen = SelectObject(dc, pen);
                HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
                Rectangle(dc, client.left, client.top, client.right, client.bottom);
                // The drop arrow, in a button-wide place on the right.
                const int button = std::min<int>(GetSystemMetrics(SM_CXVSCROLL), client.right - client.left);
                const int cx = client.right - button / 2 - 1, cy = (client.top + client.bottom) / 2;
                const int half = std::max(3, button / 4);
                HBRUSH inkBrush = CreateSolidBrush(ink);
                HPEN inkPen = CreatePen(PS_SOLID, 1, ink);
                SelectObject(dc, inkBrush);
                SelectObject(dc, inkPen);
                const POINT arrow[3] = {{cx - half, cy - half / 2}, {cx + half, cy - half / 2}, {cx, cy + half / 2 + 1}};
                Polygon(dc, arrow, 3);
                SelectObject(dc, oldPen);
                SelectObject(dc, oldBrush);
                DeleteObject(inkPen);
                DeleteObject(inkBrush);
                DeleteObject(pen);
                std::wstring text;
                const LRESULT chosen = SendMessageW(hwnd, CB_GETCURSEL, 0, 0);
                if (chosen != CB_ERR) {
                    const LRESULT length = SendMessageW(hwnd, CB_GETLBTEXTLEN, chosen, 0);
                    if (length > 0) {
                        text.resize(static_cast<std::size_t>(length) + 1);
                        SendMessageW(hwnd, CB_GETLBTEXT, chosen, reinterpret_cast<LPARAM>(text.data()));
                        text.resize(static_cast<std::size_t>(length));
                    }
                }
                RECT t = client;
                t.left += 4;
                t.right -= button + 2;
                SetBkMode(dc, TRANSPARENT);
                SetTextColor(dc, ink);
                DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &t,
                          DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
                if (GetFocus() == hwnd && !SendMessageW(hwnd, CB_GETDROPPEDSTATE, 0, 0)) {
                    RECT focus = client;
                    InflateRect(&focus, -2, -2);
                    focus.right -= button;
                    SetTextColor(dc, ink);
                    SetBkColor(dc, wxColourToRGB(gDarkColours.field));
                    DrawFocusRect(dc, &focus);
                }
            });
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
        case WM_ENABLE:
        case WM_SETTEXT:
        case WM_COMMAND:
        case WM_KEYDOWN:
        case WM_CHAR:
        case WM_MOUSEWHEEL:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case CB_SETCURSEL:
        case CB_SHOWDROPDOWN: {
            const LRESULT result = DefSubclassProc(hwnd, message, wParam, lParam);
            InvalidateRect(hwnd, nullptr, FALSE);
            return result;
        }
        case WM_NCDESTROY:
            RemoveWindowSubclass(hwnd, darkChoiceProc, 1);
            break;
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

// A window a layout moves is drawn anew where it lands: the system's copy of
// its old pixels (under Wine) can bring along a neighbour's pixels or a
// label's old text, which nothing paints over afterwards.
LRESULT CALLBACK paintMovedProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    switch (message) {
        case WM_WINDOWPOSCHANGING:
            reinterpret_cast<WINDOWPOS*>(lParam)->flags |= SWP_NOCOPYBITS;
            break;
        case WM_NCDESTROY:
            RemoveWindowSubclass(hwnd, paintMovedProc, 1);
            break;
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

void setBackground(wxWindow* w, const wxColour& colour) {
    if (!w->UseBgCol()) w->SetBackgroundColour(colour);
}
void setForeground(wxWindow* w, const wxColour& colour) {
    if (!w->UseForegroundColour()) w->SetForegroundColour(colour);
}
void useVisualStyle(wxWindow* w, const wchar_t* name) {
    if (HWND hwnd = hwndOf(w)) SetWindowTheme(hwnd, name, nullptr);
}

void paintWhenMoved(wxWindow* w) {
    if (HWND hwnd = hwndOf(w); hwnd && !w->IsTopLevel()) SetWindowSubclass(hwnd, paintMovedProc, 1, 0);
    for (wxWindow* child : w->GetChildren())
        if (!child->IsTopLevel()) paintWhenMoved(child);
}

void darkenOne(wxWindow* w, const theme::Palette& p) {
    if (dynamic_cast<DrawnList*>(w)) return;  // paints itself
    if (auto* list = dynamic_cast<wxListCtrl*>(w)) {
        setBackground(w, p.field);
        setForeground(w, p.text);
        if (darkScrollBars()) useVisualStyle(w, L"DarkMode_Explorer");
        if (HWND hwnd = hwndOf(list); hwnd && list->InReportView()) {
            SetPropW(hwnd, kListMark, reinterpret_cast<HANDLE>(1));
            if (wxWindow* parent = w->GetParent(); parent && hwndOf(parent))
                SetWindowSubclass(hwndOf(parent), darkParentProc, 1, 0);
        }
        darkenEdge(hwndOf(w), w->GetBorder() == wxBORDER_THEME);
        if (HWND header = ListView_GetHeader(hwndOf(list)); header && darkHeaders()) {
            SetWindowTheme(header, L"DarkMode_ItemsView", nullptr);
            // The dark header style keeps the light style's text colour.
            list->SetHeaderAttr(wxItemAttr(p.text, wxNullColour, wxNullFont));
        } else if (header && gDarkColours.headingBrush) {
            SetWindowSubclass(header, darkHeaderProc, 1, 0);
            InvalidateRect(header, nullptr, TRUE);
        }
    } else if (dynamic_cast<wxTreeCtrl*>(w)) {
        setBackground(w, p.field);
        setForeground(w, p.text);
        if (darkScrollBars()) useVisualStyle(w, L"DarkMode_Explorer");
        darkenEdge(hwndOf(w), w->GetBorder() == wxBORDER_THEME);
    } else if (isField(w)) {
        // The toolkit's own hint (where the system draws none, as under Wine)
        // gives the field back, at its first text, the colour it had when the
        // hint came: the system's black text on the dark ground. An empty
        // field's hint is taken away while the field is darkened and given
        // anew, and a colour it gave back counts as none of the field's.
        // A search field takes its text box's colour at its making as its
        // own: that system colour counts as none of the field's.
        if (dynamic_cast<wxSearchCtrl*>(w) && w->GetBackgroundColour() == wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW))
            w->SetBackgroundColour(p.field);
        auto* text = dynamic_cast<wxTextCtrl*>(w);
        const wxString hint = text ? text->GetHint() : wxString();
        const bool hintShown = !hint.empty() && text->GetValue().empty();
        if (hintShown) text->ChangeValue(wxString());
        if (!hint.empty() && w->GetForegroundColour() == wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT))
            w->SetForegroundColour(p.text);
        setBackground(w, p.field);
        setForeground(w, p.text);
        if (hintShown) text->SetHint(hint);
        if (text && text->IsRich()) {
            // The toolkit colours the text a rich field holds; text it is
            // given later takes the default format's colour, which can stay
            // the system's black (under Wine): the default takes it too.
            CHARFORMAT2W format{};
            format.cbSize = sizeof(format);
            format.dwMask = CFM_COLOR;
            format.crTextColor = wxColourToRGB(w->GetForegroundColour());
            SendMessageW(hwndOf(w), EM_SETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&format));
        }
        if (dynamic_cast<wxChoice*>(w)) {
            // Without a dark style the light one would draw the closed
            // box's face itself; the plain one asks for the colours.
            if (darkComboBoxes())
                useVisualStyle(w, L"DarkMode_CFD");
            else if (HWND hwnd = hwndOf(w)) {
                SetWindowTheme(hwnd, L" ", L" ");
                SetWindowSubclass(hwnd, darkChoiceProc, 1, 0);
                InvalidateRect(hwnd, nullptr, TRUE);
            }
        } else if (darkScrollBars()) {
            useVisualStyle(w, L"DarkMode_Explorer");
        }
        if (!dynamic_cast<wxChoice*>(w)) darkenEdge(hwndOf(w), w->GetBorder() == wxBORDER_THEME);
        if (HWND hwnd = hwndOf(w)) {
            markField(hwnd, 0);
            EnumChildWindows(hwnd, markField, 0);
            if (dynamic_cast<wxSpinCtrl*>(w))
                if (HWND buddy = reinterpret_cast<HWND>(SendMessageW(hwnd, UDM_GETBUDDY, 0, 0))) {
                    markField(buddy, 0);
                    darkenEdge(buddy, false);
                }
        }
        if (wxWindow* parent = w->GetParent(); parent && hwndOf(parent))
            SetWindowSubclass(hwndOf(parent), darkParentProc, 1, 0);
    } else if (dynamic_cast<wxButton*>(w)) {
        if (darkButtons()) {
            // The system's own dark buttons (their text colour included).
            useVisualStyle(w, L"DarkMode_Explorer");
        } else {
            // The toolkit draws a button with colours of its own itself.
            setBackground(w, p.card);
            setForeground(w, p.text);
        }
    } else if (dynamic_cast<wxCheckBox*>(w) || dynamic_cast<wxRadioButton*>(w) ||
               dynamic_cast<wxStaticText*>(w) || dynamic_cast<wxStaticBox*>(w) ||
               dynamic_cast<wxCollapsiblePaneBase*>(w)) {
        // Drawn on the parent's ground.
        setForeground(w, p.text);
    } else if (dynamic_cast<wxGauge*>(w)) {
        // The visual style draws a light track whatever the colours; the
        // plain progress bar draws a smooth bar in the colours it is given.
        if (HWND hwnd = hwndOf(w)) {
            SetWindowTheme(hwnd, L" ", L" ");
            SetWindowLongPtrW(hwnd, GWL_STYLE, GetWindowLongPtrW(hwnd, GWL_STYLE) | PBS_SMOOTH);
        }
        setBackground(w, p.field);
        setForeground(w, p.accent);
    } else if (dynamic_cast<wxControl*>(w) && !dynamic_cast<wxNotebook*>(w)) {
        // Gauges and other controls the system draws whole: as they are.
    } else {
        // Pages, panels, scrolled windows, the dialogs themselves.
        if (!w->UseBgCol()) w->SetOwnBackgroundColour(p.window);
        if (!w->UseForegroundColour()) w->SetOwnForegroundColour(p.text);
        if (darkScrollBars()) useVisualStyle(w, L"DarkMode_Explorer");
    }
}

// The splitters' sash and border: the system's renderer draws them in its
// light dialog colours; in the dark theme they are the window's ground with
// a thin dividing line along the sash.
class DarkSplitterRenderer : public wxDelegateRendererNative {
public:
    explicit DarkSplitterRenderer(wxRendererNative& system) : wxDelegateRendererNative(system) {}

    void DrawSplitterBorder(wxWindow* win, wxDC& dc, const wxRect& rect, int flags) override {
        if (!gDark) wxDelegateRendererNative::DrawSplitterBorder(win, dc, rect, flags);
    }
    void DrawSplitterSash(wxWindow* win, wxDC& dc, const wxSize& size, wxCoord position, wxOrientation orient,
                          int flags) override {
        if (!gDark) {
            wxDelegateRendererNative::DrawSplitterSash(win, dc, size, position, orient, flags);
            return;
        }
        auto* splitter = dynamic_cast<wxSplitterWindow*>(win);
        const int width = splitter ? splitter->GetSashSize() : GetSplitterParams(win).widthSash;
        const wxRect sash = orient == wxVERTICAL ? wxRect(position, 0, width, size.y) : wxRect(0, position, size.x, width);
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(gDarkColours.window));
        dc.DrawRectangle(sash);
        dc.SetPen(wxPen(gDarkColours.headingLine));
        if (orient == wxVERTICAL)
            dc.DrawLine(position + width / 2, 0, position + width / 2, size.y);
        else
            dc.DrawLine(0, position + width / 2, size.x, position + width / 2);
    }
};

void darkenTree(wxWindow* w, const theme::Palette& p) {
    darkenOne(w, p);
    for (wxWindow* child : w->GetChildren())
        if (!child->IsTopLevel()) darkenTree(child, p);
    w->Refresh();
}

// Controls made later under a top-level window (rows of a view, a page
// built on first use) are drawn anew where they are moved, and in the dark
// theme darkened, once they are complete.
void followNewWindows(wxWindow* window) {
    wxWindow* top = wxGetTopLevelParent(window);
    HWND hwnd = hwndOf(top);
    if (!hwnd || GetPropW(hwnd, L"VintrelFollowedControls")) return;
    SetPropW(hwnd, L"VintrelFollowedControls", reinterpret_cast<HANDLE>(1));
    top->Bind(wxEVT_CREATE, [top](wxWindowCreateEvent& event) {
        event.Skip();
        wxWeakRef<wxWindow> made(event.GetWindow());
        if (!made || made.get() == top) return;
        top->CallAfter([made] {
            if (!made) return;
            paintWhenMoved(made.get());
            if (theme::mode() == theme::kDark) darkenTree(made.get(), theme::palette());
        });
    });
}

}  // namespace

void redrawMovedControls(wxWindow* window) {
    if (!window) return;
    paintWhenMoved(window);
    followNewWindows(window);
}

void darkenControls(wxWindow* window, const theme::Palette& palette) {
    if (!window || !gDark) return;
    gDarkColours.window = palette.window;
    gDarkColours.field = palette.field;
    gDarkColours.text = palette.text;
    gDarkColours.disabledText = mix(palette.text, palette.field, 0.45);
    gDarkColours.heading = palette.card;
    gDarkColours.selection = palette.selection;
    gDarkColours.selectionText = palette.selectionText;
    gDarkColours.headingLine = palette.border;
    if (!gDarkColours.fieldBrush) gDarkColours.fieldBrush = CreateSolidBrush(wxColourToRGB(palette.field));
    if (!gDarkColours.headingBrush) gDarkColours.headingBrush = CreateSolidBrush(wxColourToRGB(palette.card));
    static bool splitters = false;
    if (!splitters) {
        // Kept for the program's life, as the toolkit's own renderer is.
        splitters = true;
        wxRendererNative::Set(new DarkSplitterRenderer(wxRendererNative::GetDefault()));
    }
    darkenTree(window, palette);
    redrawMovedControls(window);
}

}  // namespace ui::native
