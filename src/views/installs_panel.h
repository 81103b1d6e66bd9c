#pragma once
// The Library view: the installations the program recorded in the game
// folder's install ledger as cards, newest first, narrowed by a search text,
// by type and by the user's own groups (kept in the settings, never in the
// game folder); the files of the selected installation, their check against
// what was recorded, and the uninstall of one installation.
#include <cstddef>
#include <functional>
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
#include "ui/reader.h"
#include "views/installs_texts.h"

namespace ui {
class CardList;
}

class InstallsPanel : public wxPanel, public InstallationView {
public:
    explicit InstallsPanel(wxWindow* parent);
    ~InstallsPanel() override;

    void setInstallation(const InstallationContext& context) override;
    bool isSettled() const override { return !isLookingForGame() && !isReadingLedger(); }
    const InstallationContext& installation() const { return installation_; }

    // Reads the ledger again on a worker; the cards follow its answer, and
    // `then` (when given) runs after them.
    void reload(std::function<void()> then = {});
    // The ledger is being read.
    bool isReadingLedger() const { return ledgerReader_.running(); }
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
    // Shows ledger_'s installations: the filters, the cards and the status.
    void showLedger(bool loaded);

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
    struct LedgerRead {
        bool loaded = false;
        std::vector<InstallLedger::Installation> installs;
    };
    ui::Reader<LedgerRead> ledgerReader_{this};
};
