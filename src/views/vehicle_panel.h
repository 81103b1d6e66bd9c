#pragma once
// The Vehicles view: the add-on vehicle packs of the game folder as cards
// with their state and spawn names, searched and filtered; the spawn names of
// one pack with its ELS and shared-name notes; the dlclist.xml lines for packs
// that are not there or are listed twice; and the pack operations: install
// from an archive or a folder, delete into the game folder's own keep, enable
// and disable several packs in one write of dlclist.xml, remove bad lines.
//
// The view's VehicleManager belongs to the running task while one runs; the
// GUI thread reads packs only from the view's own copy, taken when a task's
// done or error event arrives (the worker has then been joined).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "install/installer.h"
#include "install/vehicle_manager.h"
#include "ui/background_task.h"
#include "ui/game_check.h"
#include "views/installation_context.h"
#include "views/vehicle_texts.h"

namespace ui {
class CardList;
}

wxDECLARE_EVENT(EVT_VEHICLE_PROGRESS, wxThreadEvent);
wxDECLARE_EVENT(EVT_VEHICLE_DONE, wxThreadEvent);
wxDECLARE_EVENT(EVT_VEHICLE_ERROR, wxThreadEvent);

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
    bool isBusy() const { return busy_; }
    // An action that changes the game folder looks for a running game first.
    bool isLookingForGame() const { return gameCheck_.running(); }

    // The task runner: false (nothing started, the wait text shown) while a task runs.
    bool startBackgroundTask(std::function<void()> work);
    void postProgress(std::uint64_t done, std::uint64_t total, const std::string& text);
    void postDone(const wxString& text);
    void postError(const wxString& text);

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
    std::atomic<bool>& cancelFlag() { return task_.cancel; }

    // Test seams: called only by tests and src/selftest/.
    VehicleManager& managerForTesting() { return manager_; }

private:
    void createControls();
    void setBusy(bool busy);
    void updateButtons();
    void refreshList();
    void showDetails();
    void dlcListWarning();
    void showWaitText();
    bool refuseWhileBusy();
    // Looks for a running game on a worker, then calls `then` unless a task
    // began or the folder (with `sameSelection`, the selected packs) changed.
    void lookForGameThen(bool sameSelection, std::function<void()> then);
    // The manager's packs with their ELS facts (worker, or the GUI thread
    // behind a modal progress dialog while no task runs).
    VehicleSnapshot takeSnapshot() const;
    // After a task: adopts what the worker left and a game folder given meanwhile.
    void taskEnded();
    void clearForNewFolder();
    const VehiclePackRow* findPack(const std::string& name) const;
    void setSelectedEnabled(bool enable);
    // After the look for a running game.
    void setSelectedEnabledChecked(bool enable);
    void installChecked();
    void removeChecked();
    void removeOrphansChecked();
    // The enabled flags of the manager's packs into the view's copy (no task runs).
    void adoptEnabledStates();

    void onScan(wxCommandEvent& event);
    void onEnable(wxCommandEvent& event);
    void onDisable(wxCommandEvent& event);
    void onRemove(wxCommandEvent& event);
    void onInstall(wxCommandEvent& event);
    void onViewRpf(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);
    void onCopySpawnNames(wxCommandEvent& event);
    void onRemoveOrphans(wxCommandEvent& event);
    void onListKey(wxListEvent& event);
    void onProgress(wxThreadEvent& event);
    void onScanDone(wxThreadEvent& event);
    void onError(wxThreadEvent& event);

    InstallationContext installation_;
    bool busy_ = false;
    VehicleManager manager_;
    VehicleSnapshot snapshot_;
    // Written by a task before its done event, read after the join.
    VehicleSnapshot taskSnapshot_;
    bool taskHasSnapshot_ = false;
    std::vector<BadDlcLine> taskBadLines_;
    bool taskHasBadLines_ = false;
    wxString taskNotes_;
    // A game folder handed over while a task ran: applied when it ends.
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
    wxGauge* gauge_ = nullptr;
    wxStaticText* statusLabel_ = nullptr;
    wxButton* scanButton_ = nullptr;
    wxButton* enableButton_ = nullptr;
    wxButton* disableButton_ = nullptr;
    wxButton* deleteButton_ = nullptr;
    wxButton* installButton_ = nullptr;
    wxButton* viewRpfButton_ = nullptr;
    wxButton* cancelButton_ = nullptr;
    BackgroundTask task_;
    wxString notes_;
    ui::GameRunCheck gameCheck_{this};
};
