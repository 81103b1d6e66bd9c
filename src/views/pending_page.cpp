/*
 * Builds a placeholder page from a heading and a muted note, stacked in one column that has no
 * controls to operate.
 */
#include "views/pending_page.h"

#include <wx/sizer.h>

#include "foundation/message.h"
#include "ui/theme.h"

namespace views {

PendingPage::PendingPage(wxWindow* parent, const char* title)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER) {
    // The page only shows words: the keyboard passes it by.
    m_container.DisableSelfFocus();
    // The texts belong to the page as their parent and the sizer passes to it with SetSizer, so
    // nothing is deleted by hand here.
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* heading = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(trUtf8(title)));
    heading->SetFont(ui::uiFont(this, 18, true));
    auto* note = new wxStaticText(this, wxID_ANY,
                                  wxString::FromUTF8(trUtf8("The content of this view comes in a later version.")));
    ui::setToneColour(note, ui::Muted);
    sizer->Add(heading, 0, wxLEFT | wxRIGHT | wxTOP, FromDIP(10));
    sizer->Add(note, 0, wxALL, FromDIP(10));
    SetSizer(sizer);
}

PendingPage::~PendingPage() = default;

}  // namespace views
