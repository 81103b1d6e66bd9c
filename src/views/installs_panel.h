#pragma once
// The Library view: the installations the program recorded in the game
// folder's install ledger as cards, newest first, narrowed by a search text,
// by type and by the user's own groups (kept in the settings, never in the
// game folder); the files of the selected installation, their check against
// what was recorded, and the uninstall of one installation. The check of the
// files and the uninstall run as the view's task, shown in its progress row.
#include <cstddef>
#include <functional>
#include <memory>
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
#include "ui/reader.h"
#include "ui/view_task.h"
#include "views/installs_texts.h"

namespace ui {
class CardList;
}

class InstallsPanel : public wxPanel, public InstallationView {
public:
    explicit InstallsPanel(wxWindow* parent);
    ~InstallsPanel() override;

    void setInstallation(const InstallationContext& context) override;
    bool isSettled() const override { return !task_->busy() && !isReadingLedger(); }
    const InstallationContext& installation() const { return installation_; }

    // Reads the ledger again on a worker; the cards follow its answer, and
    // `then` (when given) runs after them.
    void reload(std::function<void()> then = {});
    // The ledger is being read.
    bool isReadingLedger() const { return ledgerReader_.running(); }
    // Refresh and F5: reload(), unless a change to the game folder runs (the
    // list would show it half-way; the change reads the ledger at its end).
    void refresh();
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
    wxButton* refreshButton() const { return refreshButton_; }
    wxButton* uninstallButton() const { return uninstallButton_; }
    wxButton* verifyButton() const { return verifyButton_; }
    wxButton* openSourceButton() const { return openSourceButton_; }
    wxButton* setGroupButton() const { return setGroupButton_; }
    ui::ProgressRow* progressRow() const { return progressRow_; }
    const InstallLedger& ledger() const { return ledger_; }
    // Uninstall looks for a running game first.
    bool isLookingForGame() const { return task_->looking(); }
    // A check of the files or an uninstall runs (the look before it does not count).
    bool isBusy() const { return task_->busy() && !task_->looking(); }
    // The task changes the game folder: an uninstall, or a change of runChange.
    bool isChanging() const { return changing_; }
    // Runs `work` as the view's task, with `status` in its progress row and
    // without Cancel (it changes the game folder and is not stopped
    // half-way): the main window's undo of an installation, or the end of an
    // uninstall, that a killed run left. `done` gets what `work` returned, or
    // `failed` the text of what it threw, on the GUI thread; nothing is called
    // once the view is gone. False, with a box, while a task runs.
    template <typename T>
    bool runChange(const wxString& status, std::function<T()> work, std::function<void(T)> done,
                   std::function<void(const std::string&)> failed) {
        // Set before the start, which tells the buttons; a start refused
        // while a task runs leaves that task's flag.
        const bool wasBusy = task_->busy();
        if (!wasBusy) changing_ = true;
        const bool started = task_->start<T>(
            status, [work = std::move(work)](ui::ViewTask::Job&) { return work(); }, std::move(done),
            std::move(failed));
        if (started)
            progressRow_->cancelButton()->Disable();
        else if (!wasBusy)
            changing_ = false;
        return started;
    }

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
    // The end of a check of the files; `single` names the one installation checked.
    void verified(const std::optional<InstallLedger::Installation>& single, const libraryview::CheckResults& results,
                  std::size_t installs);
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
    ui::ProgressRow* progressRow_ = nullptr;
    struct LedgerRead {
        bool loaded = false;
        std::vector<InstallLedger::Installation> installs;
    };
    ui::Reader<LedgerRead> ledgerReader_{this};
    // The task changes the game folder (cleared when it ends).
    bool changing_ = false;
    // Last: it goes (waiting for a running uninstall) before what the task uses.
    std::unique_ptr<ui::ViewTask> task_;
};
