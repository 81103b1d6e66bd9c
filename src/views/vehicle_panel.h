#pragma once
// The Vehicles view: the add-on vehicle packs of the game folder as cards
// with their state and spawn names, searched and filtered; the spawn names of
// one pack with its ELS and shared-name notes; the dlclist.xml lines for packs
// that are not there or are listed twice; and the pack operations: install
// from an archive or a folder, delete into the game folder's own keep, enable
// and disable several packs in one write of dlclist.xml, remove bad lines.
//
// The view's VehicleManager belongs to the running job while one runs; the
// GUI thread reads packs only from the view's own copy, taken from the job's
// result when it ends (the worker has then been joined).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/panel.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "install/installer.h"
#include "install/vehicle_manager.h"
#include "ui/view_task.h"
#include "views/installation_context.h"
#include "views/vehicle_texts.h"

namespace ui {
class CardList;
}

// The bad lines of the game folder's effective dlclist.xml: every line of a
// missing pack, then every extra copy whose text is not already listed as missing.
std::vector<BadDlcLine> findBadDlcLines(const std::filesystem::path& gameDir);

class VehiclePanel : public wxPanel, public InstallationView {
public:
    explicit VehiclePanel(wxWindow* parent);
    ~VehiclePanel() override;

    void setInstallation(const InstallationContext& context) override;
    bool isSettled() const override { return !isLookingForGame(); }
    const InstallationContext& installation() const { return installation_; }

    void focusSearch();
    void rescan();
    // A job runs (the look for a running game before it does not count).
    bool isBusy() const { return task_->busy() && !task_->looking(); }
    // An action that changes the game folder looks for a running game first.
    bool isLookingForGame() const { return task_->looking(); }

    std::string selectedPackName() const;
    std::vector<std::string> selectedPackNames() const;
    const VehicleSnapshot& packs() const { return snapshot_; }
    const std::vector<BadDlcLine>& badLines() const { return badLines_; }

    // For the tests.
    ui::CardList* packList() const { return packList_; }
    wxSearchCtrl* searchBox() const { return searchBox_; }
    wxChoice* filterChoice() const { return filterChoice_; }
    wxStaticText* countLabel() const { return countLabel_; }
    wxStaticText* statusLabel() const { return statusLabel_; }
    wxStaticText* warningLabel() const { return warningLabel_; }
    wxTextCtrl* spawnNamesBox() const { return spawnNamesBox_; }
    ui::ProgressRow* progressRow() const { return progressRow_; }

    // Test seams: called only by tests and src/selftest/.
    VehicleManager& managerForTesting() { return manager_; }
    // Runs `work` as the view's job, as Scan does: what it returns is the
    // done text. False (nothing started, the wait text shown) while a job runs.
    bool startJobForTesting(std::function<wxString(ui::ViewTask::Job&)> work);

private:
    // What a scan, an install or a removal leaves for the GUI thread.
    struct PackJob {
        wxString text;  // the done text
        std::optional<VehicleSnapshot> snapshot;
        std::optional<std::vector<BadDlcLine>> badLines;
        wxString notes;  // of an installation
    };
    // An enable or disable of several packs in one write of dlclist.xml.
    struct EnableJob {
        bool ok = false;
        std::string error;
    };

    void createControls();
    void busyChanged();
    void updateButtons();
    void refreshList();
    void showDetails();
    void dlcListWarning();
    void showWaitText();
    // A result: under the row and in the status bar.
    void say(const wxString& text);
    bool refuseWhileBusy();
    // Runs a scan, install or removal as the view's job.
    bool startPackJob(std::function<PackJob(ui::ViewTask::Job&)> work);
    void packJobDone(PackJob result);
    void packJobFailed(const std::string& error);
    // Looks for a running game, then calls `then` unless a job began or the
    // folder (with `sameSelection`, the selected packs) changed meanwhile.
    void lookForGameThen(bool sameSelection, std::function<void()> then);
    // The manager's packs with their ELS facts (on the job's worker).
    VehicleSnapshot takeSnapshot() const;
    // After a job: takes a game folder given while it ran; true when the
    // folder changed.
    bool takePendingFolder();
    void clearForNewFolder();
    const VehiclePackRow* findPack(const std::string& name) const;
    void setSelectedEnabled(bool enable);
    // After the look for a running game.
    void setSelectedEnabledChecked(bool enable);
    void installChecked();
    void removeChecked();
    void removeOrphansChecked();
    void removeOrphanLines(const std::vector<BadDlcLine>& lines);
    // A read or write of dlclist.xml's bad lines failed: said in the log.
    void linesJobFailed(const std::string& error);
    // The enabled flags of the manager's packs into the view's copy (no job runs).
    void adoptEnabledStates();

    void onScan(wxCommandEvent& event);
    void onEnable(wxCommandEvent& event);
    void onDisable(wxCommandEvent& event);
    void onRemove(wxCommandEvent& event);
    void onInstall(wxCommandEvent& event);
    void onViewRpf(wxCommandEvent& event);
    void onCopySpawnNames(wxCommandEvent& event);
    void onRemoveOrphans(wxCommandEvent& event);
    void onListKey(wxListEvent& event);

    InstallationContext installation_;
    VehicleManager manager_;
    VehicleSnapshot snapshot_;
    // A game folder handed over while a job ran: applied when it ends.
    bool folderPending_ = false;
    std::filesystem::path pendingFolder_;

    ui::CardList* packList_ = nullptr;
    wxSearchCtrl* searchBox_ = nullptr;
    wxChoice* filterChoice_ = nullptr;
    wxStaticText* countLabel_ = nullptr;
    wxStaticText* conflictNote_ = nullptr;
    wxTextCtrl* spawnNamesBox_ = nullptr;
    wxButton* copyButton_ = nullptr;
    std::vector<SpawnNameConflict> conflicts_;
    wxStaticText* warningLabel_ = nullptr;
    wxButton* removeLinesButton_ = nullptr;
    std::vector<BadDlcLine> badLines_;
    ui::ProgressRow* progressRow_ = nullptr;
    wxStaticText* statusLabel_ = nullptr;
    wxButton* scanButton_ = nullptr;
    wxButton* enableButton_ = nullptr;
    wxButton* disableButton_ = nullptr;
    wxButton* deleteButton_ = nullptr;
    wxButton* installButton_ = nullptr;
    wxButton* viewRpfButton_ = nullptr;
    // Last: it goes (waiting for a running job) before the manager the job uses.
    std::unique_ptr<ui::ViewTask> task_;
};
