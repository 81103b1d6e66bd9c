#pragma once
// Report lists whose rows the program paints itself: the base DrawnList, the
// card list of the Library, Vehicles, Plugins and AI Repair views, the row
// pictures, and the helpers that colour rows by tone.
#include <functional>
#include <utility>
#include <vector>

#include <wx/bitmap.h>
#include <wx/graphics.h>
#include <wx/listctrl.h>

namespace ui {

// A report list without header; every row is painted by drawRow into a
// bitmap of its own and copied in one piece.
class DrawnList : public wxListCtrl {
public:
    DrawnList(wxWindow* parent, int rowHeightDip, long style);
    ~DrawnList() override;

    virtual void drawRow(wxGraphicsContext& gc, wxDC& measure, long row, int width, int height, bool selected,
                         bool focused) = 0;
    virtual wxColour backgroundColour() const = 0;

    int rowHeight() const { return rowHeight_; }
    // Paints the rows that show (the row window's paint handler).
    void paintRows(wxDC& dc);

private:
    void fitColumns();
    bool hasListFocus() const;

    int rowHeight_;
    wxWindow* rowWindow_ = nullptr;
};

enum Icon : int { Vehicle = 0, Plugin = 1, Script = 2, Skin = 3, Other = 4 };

// A bitmap of size × size of the icon's picture (any unknown value: Other).
wxBitmap iconBitmap(int icon, int size);

class CardList : public DrawnList {
public:
    CardList(wxWindow* parent, long style);
    ~CardList() override;

    void drawRow(wxGraphicsContext& gc, wxDC& measure, long row, int width, int height, bool selected,
                 bool focused) override;
    wxColour backgroundColour() const override;

    void setLayout(int badgeColumn, std::vector<std::pair<int, bool>> layout);
    void setRowTone(long row, int tone, bool cardTone);
    wxString detailLine(long row) const;
    int rowTone(long row) const;
    int textTone(long row) const;

    std::function<int(long)> rowIcon;

private:
    int badgeColumn_ = -1;
    std::vector<std::pair<int, bool>> layout_;
    std::vector<int> rowTones_;
    std::vector<int> textTones_;
};

void setRowTone(wxListCtrl* list, long row, int tone);
void setRowTextTone(wxListCtrl* list, long row, int tone);

}  // namespace ui
