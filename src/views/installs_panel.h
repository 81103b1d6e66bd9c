#pragma once
// The Library view: the installations the program recorded in the game
// folder's install ledger as cards, newest first, narrowed by a search text,
// by type and by the user's own groups (kept in the settings, never in the
// game folder); the files of the selected installation, their check against
// what was recorded, and the uninstall of one installation.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>

#include "views/installation_context.h"
#include "game/install_ledger.h"
#include "ui/game_check.h"

namespace ui {
class CardList;
}

// The texts and small decisions of the Library view, without a window.
namespace libraryview {

// The texts of one installation that the search and the filters look at.
struct RowTexts {
    wxString name, type, version, source, group;
};
RowTexts rowTexts(const InstallLedger::Installation& installation, const wxString& group);
// `search` as typed (not trimmed); `type` and `group` empty for "all".
bool matches(const RowTexts& row, const wxString& search, const wxString& type, const wxString& group);

// A group as it is stored: control characters as blanks, trimmed, at most 40
// characters; empty removes the group.
wxString cleanGroup(const wxString& text);
// Whether a group may be kept for the id (only ids the ledger itself makes).
bool groupKeyAllowed(const std::string& id);

wxString fileStateText(const InstallLedger::FileCheck& check);
// The status line of the check of one installation.
wxString singleCheckText(const std::string& name, const std::vector<InstallLedger::FileCheck>& checks);

// The check of all installations: box text, whether it is a warning, status line.
struct AllChecks {
    wxString boxText;
    bool warning = false;
    wxString status;
};
AllChecks allChecksText(const std::vector<std::pair<std::string, std::vector<InstallLedger::FileCheck>>>& results,
                        std::size_t installations);

wxString uninstallQuestion(const std::string& name, std::size_t files);
// Whether the ledger changed nothing (unknown id, folder not held, an unfinished
// installation over it, marker not written).
bool uninstallChangedNothing(const InstallLedger::UninstallResult& result);
wxString uninstallText(const std::string& name, const InstallLedger::UninstallResult& result);
// With `why` (the uninstall's refusal) the reason follows.
wxString notUninstalledText(const std::string& name, const std::string& why = {});
// The box of the files left in place (at most 20 listed, then "…").
wxString leftInPlaceText(const std::vector<std::string>& left);
// With `why` (the lock folder's fault, another run) the reason comes first.
wxString dlclistBoxText(const std::vector<std::string>& entries, const std::string& why = {});
// The installation's dlclist lines that may go: not those of a pack whose
// dlc.rpf the uninstall left in place.
std::vector<std::string> dlcEntriesToRemove(const std::vector<std::string>& entries,
                                            const std::vector<std::string>& leftPaths);

}  // namespace libraryview

class InstallsPanel : public wxPanel, public InstallationView {
public:
    explicit InstallsPanel(wxWindow* parent);
    ~InstallsPanel() override;

    void setInstallation(const InstallationContext& context) override;
    const InstallationContext& installation() const { return installation_; }

    void reload();
    void refreshList();
    void focusSearch();
    const InstallLedger::Installation* selectedInstallation() const;
    std::string groupOf(const InstallLedger::Installation& installation) const;
    void setGroup(const std::string& id, const wxString& text);

    // The controls, for the tests and the test modes.
    ui::CardList* installList() const { return list_; }
    wxListCtrl* fileList() const { return files_; }
    wxSearchCtrl* searchBox() const { return search_; }
    wxChoice* typeFilter() const { return typeFilter_; }
    wxChoice* groupFilter() const { return groupFilter_; }
    wxStaticText* statusLine() const { return status_; }
    wxButton* uninstallButton() const { return uninstallButton_; }
    wxButton* verifyButton() const { return verifyButton_; }
    wxButton* openSourceButton() const { return openSourceButton_; }
    wxButton* setGroupButton() const { return setGroupButton_; }
    const InstallLedger& ledger() const { return ledger_; }
    // Uninstall looks for a running game first.
    bool isLookingForGame() const { return gameCheck_.running(); }

private:
    void showFiles(const InstallLedger::Installation* installation);
    void updateButtons();
    void setStatus(const wxString& text);

    void onRefresh(wxCommandEvent& event);
    void onUninstall(wxCommandEvent& event);
    // After the look for a running game.
    void uninstallChecked();
    void onVerify(wxCommandEvent& event);
    void onOpenSource(wxCommandEvent& event);
    void onSetGroup(wxCommandEvent& event);
    void onSelectionChanged(wxListEvent& event);
    void onListKey(wxListEvent& event);

    InstallationContext installation_;
    InstallLedger ledger_;

    wxButton* refreshButton_ = nullptr;
    wxButton* uninstallButton_ = nullptr;
    wxButton* verifyButton_ = nullptr;
    wxButton* openSourceButton_ = nullptr;
    wxButton* setGroupButton_ = nullptr;
    wxSearchCtrl* search_ = nullptr;
    wxChoice* typeFilter_ = nullptr;
    wxChoice* groupFilter_ = nullptr;
    ui::CardList* list_ = nullptr;
    wxListCtrl* files_ = nullptr;
    wxStaticText* status_ = nullptr;
    ui::GameRunCheck gameCheck_{this};
};
