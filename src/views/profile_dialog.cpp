/*
 * Lets the user pick one profile action and hands it back without carrying it out. The constructor
 * builds the controls, then fills them from a listing that was read beforehand; each change of
 * selection or typed name recomputes which buttons are on. A button handler checks or asks first,
 * and then finish() stores the action and the name and ends the modal loop with wxID_OK.
 * showProfileDialog reads those two values only after that answer, so closing the dialog in
 * another way yields the default choice, action 0.
 */
#include "views/profile_dialog.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "snapshots/profiles.h"
#include "ui/control_helpers.h"
#include "ui/mnemonics.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "views/profile_schedule_texts.h"
#include "views/snapshot_texts.h"

using snapview::tr;

namespace {

using ui::utf8;

// Keeps its own copy of the profile list, and row i of the control stands for list.profiles[i].
// Whatever reorders or shortens one must refill the other through show().
class ProfileDialog : public wxDialog {
public:
    ProfileDialog(wxWindow* parent, const ProfileListing& listing, const std::filesystem::path& gameFolder)
        : wxDialog(parent, wxID_ANY, tr("Mod profiles"), wxDefaultPosition, wxDefaultSize,
                   wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
          gameFolder_(gameFolder) {
        // Set before the controls are created, because child windows take over the font of their
        // parent at creation.
        SetFont(ui::bodyFont(this));
        auto D = [this](int n) { return FromDIP(n); };
        auto* column = new wxBoxSizer(wxVERTICAL);
        column->Add(new wxStaticText(this, wxID_ANY, tr("Profiles:")), 0, wxLEFT | wxRIGHT | wxTOP, D(12));
        list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(640, 220)),
                               wxLC_REPORT | wxLC_SINGLE_SEL, wxDefaultValidator, tr("Profiles"));
        list_->AppendColumn(tr("Profile"), wxLIST_FORMAT_LEFT, D(240));
        list_->AppendColumn(tr("Status"), wxLIST_FORMAT_LEFT, D(120));
        list_->AppendColumn(tr("Saved"), wxLIST_FORMAT_LEFT, D(160));
        ui::stretchColumn(list_, 0, 160);
        ui::showRowTips(list_);
        column->Add(list_, 1, wxEXPAND | wxALL, D(12));
        status_ = new wxStaticText(this, wxID_ANY, wxString());
        ui::setToneColour(status_, ui::Error);
        column->Add(status_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(12));

        auto* first = new wxBoxSizer(wxHORIZONTAL);
        first->Add(new wxStaticText(this, wxID_ANY, tr("New profile:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
        name_ = new wxTextCtrl(this, wxID_ANY);
        name_->SetHint(tr("Name, for example Patrol"));
        // The same 60 characters that the refusal text names as the limit. Spaces around the name
        // count here, although they are trimmed before the name is checked.
        name_->SetMaxLength(60);
        first->Add(name_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(8));
        save_ = new wxButton(this, wxID_ANY, tr("Save current as profile"));
        save_->SetToolTip(tr("Saves the game folder as it is now as a snapshot, and makes it the profile in use. "
                             "Counts as a manual snapshot."));
        first->Add(save_, 0, wxALIGN_CENTER_VERTICAL);
        column->Add(first, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(12));

        auto* second = new wxBoxSizer(wxHORIZONTAL);
        switch_ = new wxButton(this, wxID_ANY, tr("Switch to..."));
        switch_->SetToolTip(tr("Makes the game folder exactly as the profile. The profile in use is saved first; files "
                               "that do not belong to the new profile are moved away, never deleted."));
        second->Add(switch_, 0, wxRIGHT, D(8));
        remove_ = new wxButton(this, wxID_ANY, tr("Remove..."));
        remove_->SetToolTip(tr("Removes the profile from the list. Its snapshot stays in the Snapshots view."));
        second->Add(remove_, 0, wxRIGHT, D(8));
        second->AddStretchSpacer();
        // wxDialog handles wxID_CANCEL itself and ends with that code, so this button needs no
        // handler and leaves action at 0.
        second->Add(new wxButton(this, wxID_CANCEL, tr("Close")), 0);
        column->Add(second, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(12));
        SetSizerAndFit(column);
        // Takes the fitted size as the smallest one, so it has to follow SetSizerAndFit; the
        // border can then only make the dialog larger.
        SetMinSize(GetSize());

        list_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { updateButtons(); });
        list_->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { updateButtons(); });
        name_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { updateButtons(); });
        save_->Bind(wxEVT_BUTTON, &ProfileDialog::onSave, this);
        switch_->Bind(wxEVT_BUTTON, &ProfileDialog::onSwitch, this);
        remove_->Bind(wxEVT_BUTTON, &ProfileDialog::onRemove, this);
        SetEscapeId(wxID_CANCEL);
        // Needs all controls to exist, since it fills the list and sets the state of the buttons.
        show(listing);
        ui::assignMnemonics(this);
        CentreOnParent(wxBOTH);
    }

    // The result, written by finish() and read by showProfileDialog once the modal loop has ended.
    // 0 means nothing was chosen.
    std::int32_t action = 0;
    std::string name;

private:
    // Replaces everything shown with the listing. The profile in use is worked out before the
    // loop, because each row compares its name with it to show "In use".
    void show(const ProfileListing& listing) {
        list = listing.list;
        loaded_ = listing.loaded;
        status_->SetLabel(utf8(listing.error));
        status_->Show(!listing.error.empty());
        list_->DeleteAllItems();
        inUse_ = profiles::activeProfileFor(list, gameFolder_);
        for (std::size_t i = 0; i < list.profiles.size(); ++i) {
            const profiles::Profile& p = list.profiles[i];
            const long row = list_->InsertItem(static_cast<long>(i), utf8(p.name));
            list_->SetItem(row, 1, p.name == inUse_ ? tr("In use") : wxString());
            list_->SetItem(row, 2, snapview::formatSavedStamp(p.saved));
        }
        // Showing or hiding the error line changes the space left for the list, so the sizer has
        // to run again.
        Layout();
        updateButtons();
    }

    // Returns an empty string when no row is selected or the row lies outside the list; callers
    // treat that as "no selection". The name is returned as a copy.
    std::string selectedProfile() const {
        const long row = ui::selectedRow(list_);
        if (row < 0 || static_cast<std::size_t>(row) >= list.profiles.size()) return {};
        return list.profiles[static_cast<std::size_t>(row)].name;
    }

    // Runs after each change of selection or text and after a refill. The rules are in
    // profileButtons; this passes the present state in and applies the answer.
    void updateButtons() {
        const snapview::ProfileButtons b =
            snapview::profileButtons(loaded_, selectedProfile(), inUse_, name_->GetValue());
        save_->Enable(b.save);
        switch_->Enable(b.switchTo);
        remove_->Enable(b.remove);
    }

    void onSave(wxCommandEvent&) {
        const std::string typed = snapview::trimmedProfileName(name_->GetValue());
        const wxString refusal = snapview::profileNameRefusal(list, typed);
        // A refused name is explained and the dialog stays open with the text as typed, so it can
        // be corrected.
        if (!refusal.empty()) {
            wxMessageDialog box(this, refusal, tr("Mod profiles"), wxOK | wxICON_INFORMATION);
            box.ShowModal();
            return;
        }
        finish(1, typed);
    }

    void onSwitch(wxCommandEvent&) {
        const std::string selected = selectedProfile();
        if (selected.empty()) return;
        // No is the default button, so pressing Enter at once does not confirm the switch. Any
        // answer but Yes returns to the dialog with nothing stored.
        wxMessageDialog box(this, snapview::switchProfileQuestion(selected, inUse_), tr("Switch profile"),
                            wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
        const int answer = box.ShowModal();
        if (answer == wxID_YES) finish(2, selected);
    }

    void onRemove(wxCommandEvent&) {
        const std::string selected = selectedProfile();
        if (selected.empty()) return;
        wxMessageDialog box(this, snapview::removeProfileQuestion(selected), tr("Remove profile"),
                            wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
        const int answer = box.ShowModal();
        if (answer == wxID_YES) finish(3, selected);
    }

    // The numbers are those of ProfileChoice::action: 1 save, 2 switch, 3 remove. Both values are
    // set before EndModal, as the caller reads them when ShowModal returns.
    void finish(std::int32_t what, const std::string& chosen) {
        action = what;
        name = chosen;
        EndModal(wxID_OK);
    }

    std::filesystem::path gameFolder_;
    profiles::ProfileList list;
    // False when the listing was not loaded; profileButtons then turns save, switch and remove
    // off, which leaves Close.
    bool loaded_ = false;
    // Name of the profile in use for the game folder, as activeProfileFor gave it at the last
    // show().
    std::string inUse_;
    // The controls are children of the dialog, which destroys them; these pointers are not to be
    // deleted.
    wxListCtrl* list_ = nullptr;
    wxStaticText* status_ = nullptr;
    wxTextCtrl* name_ = nullptr;
    wxButton* save_ = nullptr;
    wxButton* switch_ = nullptr;
    wxButton* remove_ = nullptr;
};

}  // namespace

ProfileChoice showProfileDialog(wxWindow* parent, const ProfileListing& listing,
                                const std::filesystem::path& gameFolder) {
    // Lives on the stack, so the action and name are copied into the choice before the dialog goes
    // out of scope.
    ProfileDialog dialog(parent, listing, gameFolder);
    ProfileChoice choice;
    const int answer = dialog.ShowModal();
    if (answer != wxID_OK) return choice;
    choice.action = dialog.action;
    choice.name = dialog.name;
    return choice;
}
