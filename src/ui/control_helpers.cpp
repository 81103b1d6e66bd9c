#include "ui/control_helpers.h"

#include "platform/openurl.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"

#include <algorithm>
#include <memory>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/dcclient.h>
#include <wx/dialog.h>
#include <wx/eventfilter.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/settings.h>
#include <wx/tooltip.h>
#include <wx/weakref.h>

#include "foundation/message.h"
#include "ui/background_task.h"
#include "ui/native.h"
#include "ui/read_only_field.h"
#include "ui/reader.h"
#include "ui/text.h"

namespace ui {

void nameProgram(wxAppConsole& app) {
    app.SetAppName("vintrel");
    app.SetAppDisplayName("Vintrel");
}

std::vector<int> fitColumnWidths(const std::vector<int>& preferred, int column, int room, int columnMinimum,
                                 int othersMinimum) {
    std::vector<int> widths = preferred;
    long long sum = 0;
    for (std::size_t i = 0; i < preferred.size(); ++i)
        if (static_cast<int>(i) != column) sum += preferred[i];
    double factor = 1.0;
    if (sum > 0 && room < sum + columnMinimum) factor = std::max(0.0, static_cast<double>(room - columnMinimum) / sum);
    int others = 0;
    for (std::size_t i = 0; i < preferred.size(); ++i) {
        if (static_cast<int>(i) == column) continue;
        widths[i] = std::max(othersMinimum, static_cast<int>(preferred[i] * factor));
        others += widths[i];
    }
    if (column >= 0 && column < static_cast<int>(widths.size()))
        widths[static_cast<std::size_t>(column)] = std::max(columnMinimum, room - others);
    return widths;
}

wxDEFINE_EVENT(EVT_PREFERRED_COLUMN_WIDTH, wxCommandEvent);

void stretchColumn(wxListCtrl* list, int column, int minimumDip) {
    if (!list || column < 0 || column >= list->GetColumnCount()) return;
    const int columnMinimum = std::min(list->FromDIP(minimumDip), list->GetColumnWidth(column));
    auto preferred = std::make_shared<std::vector<int>>();
    for (int c = 0; c < list->GetColumnCount(); ++c) preferred->push_back(list->GetColumnWidth(c));
    auto fit = [list, column, columnMinimum, preferred] {
        int room = list->GetClientSize().GetWidth();
        // Room for a vertical scroll bar is kept whether or not one shows, so
        // that the columns do not jump when it appears.
        wxWindow* rows = native::listRowWindow(list);
        if (!rows->HasScrollbar(wxVERTICAL) || rows->GetScrollThumb(wxVERTICAL) == 0)
            room -= wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, list);
        if (room < 1) return;
        std::vector<int> pref(*preferred);
        pref.resize(std::min<std::size_t>(pref.size(), static_cast<std::size_t>(list->GetColumnCount())));
        if (column >= static_cast<int>(pref.size())) return;
        const std::vector<int> widths = fitColumnWidths(pref, column, room, columnMinimum, list->FromDIP(48));
        for (std::size_t c = 0; c < widths.size(); ++c)
            if (list->GetColumnWidth(static_cast<int>(c)) != widths[c]) list->SetColumnWidth(static_cast<int>(c), widths[c]);
    };
    list->Bind(wxEVT_SIZE, [fit](wxSizeEvent& e) {
        fit();
        e.Skip();
    });
    // A new preferred width of another column (setPreferredColumnWidth).
    list->Bind(EVT_PREFERRED_COLUMN_WIDTH, [column, preferred, fit](wxCommandEvent& e) {
        const int changed = e.GetInt();
        if (changed == column || changed < 0 || changed >= static_cast<int>(preferred->size())) return;
        (*preferred)[static_cast<std::size_t>(changed)] = static_cast<int>(e.GetExtraLong());
        fit();
    });
    list->Bind(wxEVT_LIST_COL_END_DRAG, [list, column, preferred, fit](wxListEvent& e) {
        e.Skip();
        const int dragged = e.GetColumn();
        if (dragged == column || dragged < 0 || dragged >= static_cast<int>(preferred->size())) return;
        list->CallAfter([list, dragged, preferred, fit] {
            (*preferred)[static_cast<std::size_t>(dragged)] = list->GetColumnWidth(dragged);
            fit();
        });
    });
    list->CallAfter(fit);
}

wxString rowText(wxListCtrl* list, long row) {
    wxString out;
    if (!list || row < 0 || row >= list->GetItemCount()) return out;
    for (int c = 0; c < list->GetColumnCount(); ++c) {
        wxString cell = list->GetItemText(row, c);
        cell.Trim(true).Trim(false);
        if (cell.empty()) continue;
        wxListItem info;
        info.SetMask(wxLIST_MASK_TEXT);
        wxString header;
        if (list->GetColumn(c, info)) header = info.GetText();
        if (!out.empty()) out += "\n";
        out += header.empty() ? cell : header + ": " + cell;
    }
    return out;
}

void showRowTips(wxListCtrl* list) {
    if (!list) return;
    native::setTooltipLimits(list->FromDIP(520), 30000);
    auto last = std::make_shared<long>(-2);
    wxWindow* rows = native::listRowWindow(list);
    rows->Bind(wxEVT_MOTION, [list, rows, last](wxMouseEvent& e) {
        e.Skip();
        int flags = 0;
        wxPoint pt = e.GetPosition();
        if (rows != list) pt += rows->GetPosition();
        const long row = list->HitTest(pt, flags);
        if (row == *last) return;
        *last = row;
        bool cut = false;
        if (row >= 0) {
            wxClientDC dc(list);
            dc.SetFont(list->GetFont());
            for (int c = 0; c < list->GetColumnCount() && !cut; ++c)
                cut = list->GetColumnWidth(c) < list->FromDIP(14) + dc.GetTextExtent(list->GetItemText(row, c)).GetWidth();
        }
        if (cut)
            rows->SetToolTip(rowText(list, row));
        else
            rows->UnsetToolTip();
    });
    rows->Bind(wxEVT_LEAVE_WINDOW, [last](wxMouseEvent& e) {
        *last = -2;
        e.Skip();
    });
}

void onRowDoubleClick(wxListCtrl* list, std::function<void(long)> action) {
    if (!list) return;
    wxWindow* rows = native::listRowWindow(list);
    // HitTest takes the point in the inner row window's coordinates (below
    // the header); `offset` turns the event's point into them.
    auto handler = [list, action](wxMouseEvent& e, wxPoint offset) {
        int flags = 0;
        const long row = list->HitTest(e.GetPosition() + offset, flags);
        if (row < 0 || row >= list->GetItemCount()) {
            e.Skip();
            return;
        }
        list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                           wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        if (action) action(row);
    };
    // A real click reaches the inner row window; a double-click sent to the
    // list itself (as the GUI test does) comes in the list's coordinates,
    // header included.
    rows->Bind(wxEVT_LEFT_DCLICK, [handler](wxMouseEvent& e) { handler(e, wxPoint()); });
    if (rows != list)
        list->Bind(wxEVT_LEFT_DCLICK, [handler, rows](wxMouseEvent& e) { handler(e, -rows->GetPosition()); });
}

long selectedRow(wxListCtrl* list) {
    if (!list) return -1;
    return list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
}

int messageBox(wxWindow* parent, const wxString& text, const wxString& caption, long style) {
    wxMessageDialog dialog(parent, text, caption, style);
    return dialog.ShowModal();
}

void setWrappedLabel(wxStaticText* label, const wxString& text, int reserveDip) {
    if (!label) return;
    label->SetLabel(text);
    if (text.empty()) return;
    wxWindow* parent = label->GetParent();
    const int room = parent ? parent->GetClientSize().GetWidth() - label->FromDIP(reserveDip) : 0;
    label->Wrap(std::max(label->FromDIP(100), room));
}

namespace {

wxString folderNotOpenedLead() {
    return wxString::FromUTF8(trUtf8("No file manager could be started to show the folder. The folder is:"));
}

}  // namespace

wxString folderNotOpenedText(const std::filesystem::path& folder) {
    return folderNotOpenedLead() + "\n" + wxString::FromUTF8(platform::displayTextOfPath(folder));
}

namespace {

// What the read-only field of a box holds: its name, its Copy button's tip,
// and what the status line says when it was copied and when not.
struct CopyableField {
    wxString name, copyTip, copied, notCopied;
};

// A modal box over `parent`: `lead` above `text` in a read-only field
// (selected, to copy) with a Copy button beside it.
void sayWithCopyableField(wxWindow* parent, const wxString& caption, const wxString& lead, const wxString& text,
                          const CopyableField& field) {
    wxDialog dialog(parent, wxID_ANY, caption, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE);
    auto D = [&dialog](int n) { return dialog.FromDIP(n); };
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* leadLine = new wxStaticText(&dialog, wxID_ANY, lead);
    column->Add(leadLine, 0, wxALL, D(12));
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* box = new ReadOnlyField(&dialog, text);
    box->SetName(field.name);
    // Wide enough for a usual path or address; a longer one scrolls in the field.
    box->SetMinSize(wxSize(std::min(D(560), std::max(D(320), box->GetTextExtent(text).GetWidth() + D(16))), -1));
    auto* copy = new wxButton(&dialog, wxID_ANY, tr("Copy"));
    copy->SetToolTip(field.copyTip);
    copy->Bind(wxEVT_BUTTON, [text, field](wxCommandEvent&) {
        ::showStatus(copyToClipboard(text) ? field.copied : field.notCopied);
    });
    row->Add(box, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(8));
    row->Add(copy, 0, wxALIGN_CENTER_VERTICAL);
    column->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT, D(12));
    if (wxSizer* buttons = dialog.CreateSeparatedButtonSizer(wxOK)) column->Add(buttons, 0, wxEXPAND | wxALL, D(12));
    dialog.SetSizerAndFit(column);
    dialog.SetEscapeId(wxID_OK);
    dialog.CentreOnParent();
    box->SetFocus();
    box->SelectAll();
    dialog.ShowModal();
}

}  // namespace

bool copyToClipboard(const wxString& text) {
    if (!wxTheClipboard->Open()) return false;
    const bool copied = wxTheClipboard->SetData(new wxTextDataObject(text));
    wxTheClipboard->Close();
    return copied;
}

void sayFolderNotOpened(wxWindow* parent, const std::filesystem::path& folder, const wxString& caption) {
    sayWithCopyableField(parent, caption, folderNotOpenedLead(),
                         wxString::FromUTF8(platform::displayTextOfPath(folder)),
                         {tr("Folder"), tr("Copies the folder's path to the clipboard."), tr("The path was copied."),
                          tr("The path could not be copied. Select it and copy it.")});
}

void sayAddressNotOpened(wxWindow* parent, const std::string& address, const wxString& caption) {
    sayWithCopyableField(parent, caption, tr("The web browser could not be started. Open this address yourself:"),
                         wxString::FromUTF8(address),
                         {tr("Address"), tr("Copies the address to the clipboard."), tr("The address was copied."),
                          tr("The address could not be copied. Select it and copy it.")});
}

void openWebPageOrSay(wxWindow* parent, const std::string& address, const wxString& caption) {
    if (!platform::isWebAddress(address)) return;
    // The opener's answer is waited for on a worker; the box comes over the
    // window when it is still there.
    auto window = std::make_shared<wxWeakRef<wxWindow>>(parent);
    runDetached([window, address, caption]() mutable {
        const bool opened = platform::openUrl(address, kOpenerPatienceMs);
        // The weak reference is let go on the GUI thread, always.
        postToGuiThread([window = std::move(window), address, caption, opened] {
            wxWindow* over = window->get();
            if (opened || !over || over->IsBeingDeleted()) return;
            sayAddressNotOpened(over, address, caption);
        });
    });
}

void openFolderOrSay(wxWindow* parent, const std::filesystem::path& folder, const wxString& caption) {
    if (platform::openFolder(folder)) return;
    sayFolderNotOpened(parent, folder, caption);
}

void showGauge(wxGauge* gauge, bool show) {
    if (!gauge) return;
    if (!show) gauge->SetValue(0);
    if (gauge->IsShown() == show) return;
    gauge->Show(show);
    if (wxWindow* parent = gauge->GetParent()) parent->Layout();
}

}  // namespace ui

wxString displayPath(const std::filesystem::path& path, const std::filesystem::path& base) {
    if (!base.empty()) {
        const std::filesystem::path rel = path.lexically_relative(base);
        const std::string text = platform::displayTextOfPath(rel);
        if (!text.empty() && text != "." && text.rfind("..", 0) != 0) return wxString::FromUTF8(text);
    }
    return wxString::FromUTF8(platform::displayTextOfPath(path));
}

namespace ui {

namespace {

bool insideOf(wxWindow* window, wxTopLevelWindow* topLevel) {
    return window && wxGetTopLevelParent(window) == topLevel;
}

// Sends a Tab from `from` to its parent: the parent's container chooses the
// next control that accepts the focus (and goes on to its own parent when it
// has none left).
bool focusAfter(wxWindow* from) {
    wxWindow* parent = from->GetParent();
    if (!parent) return false;
    wxNavigationKeyEvent tab;
    tab.SetDirection(true);
    tab.SetFromTab(true);
    tab.SetCurrentFocus(from);
    tab.SetEventObject(parent);
    return parent->GetEventHandler()->ProcessEvent(tab);
}

}  // namespace

namespace {

// Notes the control of one top-level window that lost the keyboard focus
// because it was disabled (the toolkit takes the focus from a control as it
// is disabled, and gives it to none). A control that loses it otherwise, as
// Tab moves on, is not noted.
class FocusLostWhileDisabled : public wxEventFilter {
public:
    explicit FocusLostWhileDisabled(wxTopLevelWindow* topLevel) : topLevel_(topLevel) {
        wxEvtHandler::AddFilter(this);
    }
    ~FocusLostWhileDisabled() override { wxEvtHandler::RemoveFilter(this); }
    FocusLostWhileDisabled(const FocusLostWhileDisabled&) = delete;
    FocusLostWhileDisabled& operator=(const FocusLostWhileDisabled&) = delete;

    int FilterEvent(wxEvent& event) override {
        if (event.GetEventType() != wxEVT_KILL_FOCUS) return Event_Skip;
        auto* window = wxDynamicCast(event.GetEventObject(), wxWindow);
        if (window && !window->IsEnabled() && insideOf(window, topLevel_)) control = window;
        return Event_Skip;
    }

    wxWeakRef<wxWindow> control;

private:
    wxTopLevelWindow* topLevel_;  // compared only
};

}  // namespace

void keepFocusOnEnabledControls(wxTopLevelWindow* topLevel) {
    if (!topLevel) return;
    auto last = std::make_shared<wxWeakRef<wxWindow>>();
    auto disabled = std::make_shared<FocusLostWhileDisabled>(topLevel);
    // The control that has the focus, as it gets it (a click may disable it
    // before the window is idle again) and as the window is idle.
    topLevel->Bind(wxEVT_CHILD_FOCUS, [topLevel, last, disabled](wxChildFocusEvent& event) {
        event.Skip();
        wxWindow* focus = wxWindow::FindFocus();
        if (focus && focus->IsEnabled() && insideOf(focus, topLevel)) {
            *last = focus;
            disabled->control = nullptr;
        }
    });
    topLevel->Bind(wxEVT_IDLE, [topLevel, last, disabled](wxIdleEvent& event) {
        event.Skip();
        wxWindow* focus = wxWindow::FindFocus();
        if (focus && focus->IsEnabled()) {
            if (insideOf(focus, topLevel)) {
                *last = focus;
                disabled->control = nullptr;
            }
            return;
        }
        // Nothing of another window has the focus: it was on a control of
        // this one that can no longer take it.
        if (focus && !insideOf(focus, topLevel)) return;
        if (!topLevel->IsActive()) return;
        // A control that lost the focus as it was disabled, and was enabled
        // again before the window went idle (a task that ended at once), gets
        // it back; no other control is ever handed the focus this way.
        if (!focus) {
            wxWindow* back = disabled->control.get();
            disabled->control = nullptr;
            if (back && back->IsEnabled() && insideOf(back, topLevel) && back->IsShownOnScreen() &&
                back->CanAcceptFocus()) {
                *last = nullptr;
                back->SetFocus();
                return;
            }
        }
        wxWindow* lost = last->get();
        if (!lost || lost->IsEnabled() || !insideOf(lost, topLevel)) return;
        *last = nullptr;
        if (!focusAfter(lost) || !wxWindow::FindFocus()) topLevel->SetFocus();
    });
}

}  // namespace ui

namespace ui {

void fitColumnsToTexts(wxListCtrl* list, int maxWidth) {
    if (!list || list->GetColumnCount() == 0) return;
    wxClientDC dc(list);
    dc.SetFont(list->GetFont());
    // The list's own margins around a cell's text, and a scroll bar's room.
    const int padding = list->FromDIP(20);
    std::vector<int> widths;
    for (int c = 0; c < list->GetColumnCount(); ++c) {
        wxListItem header;
        header.SetMask(wxLIST_MASK_TEXT);
        list->GetColumn(c, header);
        int widest = dc.GetTextExtent(header.GetText()).GetWidth();
        for (long row = 0; row < list->GetItemCount(); ++row)
            widest = std::max(widest, dc.GetTextExtent(list->GetItemText(row, c)).GetWidth());
        widths.push_back(widest + padding);
    }
    int total = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, list) + list->FromDIP(4);
    for (int w : widths) total += w;
    const double factor = total > maxWidth && maxWidth > 0 ? static_cast<double>(maxWidth) / total : 1.0;
    for (int c = 0; c < list->GetColumnCount(); ++c)
        list->SetColumnWidth(c, static_cast<int>(widths[static_cast<std::size_t>(c)] * factor));
    list->SetMinSize(wxSize(std::min(total, maxWidth > 0 ? maxWidth : total), list->GetMinSize().GetHeight()));
}

void setPreferredColumnWidth(wxListCtrl* list, int column, int width) {
    if (!list || column < 0 || column >= list->GetColumnCount()) return;
    wxCommandEvent event(EVT_PREFERRED_COLUMN_WIDTH, list->GetId());
    event.SetEventObject(list);
    event.SetInt(column);
    event.SetExtraLong(width);
    // Without a stretched column the width is simply taken.
    if (!list->GetEventHandler()->ProcessEvent(event) && list->GetColumnWidth(column) != width)
        list->SetColumnWidth(column, width);
}

int textColumnWidth(wxListCtrl* list, int column, int minimumDip, int maximumDip) {
    if (!list || column < 0 || column >= list->GetColumnCount()) return 0;
    wxClientDC dc(list);
    dc.SetFont(list->GetFont());
    // The heading counts like a row: a column fitted to short texts still
    // shows its name.
    wxListItem heading;
    heading.SetMask(wxLIST_MASK_TEXT);
    int widest = list->GetColumn(column, heading) ? dc.GetTextExtent(heading.GetText()).GetWidth() : 0;
    for (long row = 0; row < list->GetItemCount(); ++row)
        widest = std::max(widest, dc.GetTextExtent(list->GetItemText(row, column)).GetWidth());
    // The same margin as the row tips count for a cell's text.
    return std::clamp(widest + list->FromDIP(14), list->FromDIP(minimumDip), list->FromDIP(maximumDip));
}

}  // namespace ui
