#pragma once
// The main window's side menu of views, the word mark in its header and the
// one-pixel dividers between header, side menu and pages.
#include <wx/arrstr.h>
#include <wx/window.h>

#include "ui/drawn_list.h"

namespace ui {

// One row per view; exactly one row stays selected. A user's choice of row is
// sent on as a wxEVT_LISTBOX command event carrying the row.
class SideMenu : public DrawnList {
public:
    SideMenu(wxWindow* parent, const wxArrayString& names);
    ~SideMenu() override;

    void drawRow(wxGraphicsContext& gc, wxDC& measure, long row, int width, int height, bool selected,
                 bool focused) override;
    wxColour backgroundColour() const override;

    // Shows the row as selected without sending an event.
    void select(int row);
    int selectedRow() const { return selected_; }

    static int labelWidth(SideMenu* menu);

private:
    int selected_ = -1;
    bool quiet_ = false;
};

// The word mark and the dividers only show: the keyboard passes them by.
class WordMark : public wxWindow {
public:
    explicit WordMark(wxWindow* parent);
    ~WordMark() override;
    bool AcceptsFocus() const override { return false; }

private:
    void onPaint(wxPaintEvent& event);
    wxFont markFont() const;
};

class Divider : public wxWindow {
public:
    Divider(wxWindow* parent, const wxSize& size, const wxColour& colour);
    ~Divider() override;
    bool AcceptsFocus() const override { return false; }
};

}  // namespace ui
