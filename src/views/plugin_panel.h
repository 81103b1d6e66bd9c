#pragma once
// The Plugins view: the plugins of the game folder (Corvane, RAGE Plugin Hook,
// ASI and scripts) as cards with version, latest version, category, state and
// the .NET references they miss; scan, update check, update of one or all,
// disable, enable, delete and install from a file or an archive, each change
// a guarded change on the view's worker.
//
// The plugin manager belongs to the running task while one runs; the GUI
// thread reads plugins only from the view's own copy, taken when a task's
// done or error event arrives (the worker has then been joined). Every
// operation acts on the plugin of the selected row, found by its path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/choicdlg.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include "game/dotnet_refs.h"
#include "game/install_type.h"
#include "install/plugin_file_install.h"
#include "install/plugin_manager.h"
#include "ui/background_task.h"
#include "ui/game_check.h"
#include "ui/reader.h"
#include "views/installation_context.h"
#include "views/plugin_texts.h"

namespace ui {
class CardList;
}

wxDECLARE_EVENT(EVT_PLUGIN_PROGRESS, wxThreadEvent);
wxDECLARE_EVENT(EVT_PLUGIN_DONE, wxThreadEvent);
wxDECLARE_EVENT(EVT_PLUGIN_ERROR, wxThreadEvent);

// The Plugins view's file reads and install run (its texts and decisions:
// plugin_texts.h).
namespace pluginview {

// The view's settings file read on a worker: a missing or unreadable file
// gives empty settings.
SettingsRead readSettings(const std::filesystem::path& file);
// The "Choose category" dialog of Install from file: its list shows every
// category as a whole row (eight at most; more scroll).
std::unique_ptr<wxSingleChoiceDialog> categoryDialog(wxWindow* parent);

// What the install task needs, copied on the GUI thread.
using InstallInput = installer::PluginFileInstall;
// The whole install of a chosen file (worker): installer::installPluginFile
// in words. `onExtracted` is called with the extraction folder while it
// exists (a test seam; may be empty).
InstallTaskResult runPluginInstall(const InstallInput& input, const std::function<void(std::uint64_t, std::uint64_t,
                                                                                       const std::string&)>& progress,
                                   const std::function<void(const std::filesystem::path&)>& onExtracted = {});

}  // namespace pluginview

class PluginPanel : public wxPanel, public InstallationView {
public:
    explicit PluginPanel(wxWindow* parent);
    ~PluginPanel() override;

    void setInstallation(const InstallationContext& context) override;
    bool isSettled() const override { return !isLookingForGame() && !isReadingSettings(); }
    const InstallationContext& installation() const { return installation_; }
    void setRepairSnapshotDays(std::int32_t days);
    void rescan();
    bool isBusy() const { return busy_; }
    // An action that changes the game folder looks for a running game first.
    bool isLookingForGame() const { return gameCheck_.running(); }

    bool startBackgroundTask(std::function<void()> task);
    void postProgress(std::uint64_t done, std::uint64_t total, const std::string& text);
    void postDone(const wxString& text);
    void postError(const wxString& text);

    // The plugin of the selected row, from the view's copy; null when none.
    const PluginInfo* selectedPlugin() const;
    const std::vector<PluginInfo>& plugins() const { return plugins_; }

    // The plugin service's key and its ini file (a test run keeps its own),
    // set by the main window; the file is read again, on a worker. Until it
    // is read the key is empty and the actions that need it are off.
    void setConfigFile(const std::filesystem::path& file);
    const std::string& apiKey() const { return manager_.apiKey; }
    // A key set here wins over the one of a read still on its way.
    void setApiKey(const std::string& key) {
        manager_.apiKey = key;
        keySet_ = true;
    }
    bool isReadingSettings() const { return !settingsRead_; }
    // Called on the GUI thread once the settings file was read.
    std::function<void()> onSettingsRead;

    // For the tests.
    ui::CardList* list() const { return list_; }
    wxStaticText* statusLine() const { return status_; }
    std::atomic<bool>& cancelFlag() { return task_.cancel; }

    // Test seams: called only by tests and src/selftest/.
    PluginManager& managerForTesting() { return manager_; }
    // Runs on the worker before each read of the settings file (the tests hold a read with it).
    static std::function<void()>& readProbeForTesting();

private:
    void createControls();
    void refreshList();
    void updateButtons();
    void setBusy(bool busy);
    void showWaitText();
    // A progress callback that posts progress and keeps the last text in `last`.
    PluginManager::Progress keepLast(std::string& last);
    bool refuseWhileBusy();
    // Looks for a running game on a worker, then calls `then` unless a task
    // began or the folder (with `sameSelection`, the selected plugin) changed.
    void lookForGameThen(bool sameSelection, std::function<void()> then);
    void taskEnded(bool adopt);
    // Runs after every task on the worker: the unmet .NET references.
    void computeNotes();

    void onScan(wxCommandEvent& event);
    void onCheckUpdates(wxCommandEvent& event);
    void onUpdate(wxCommandEvent& event);
    void onUpdateAll(wxCommandEvent& event);
    void onInstall(wxCommandEvent& event);
    void onRemove(wxCommandEvent& event);
    void onToggle(wxCommandEvent& event);
    // After the look for a running game.
    void updateChecked();
    void updateAllChecked();
    void installChecked();
    void removeChecked();
    void toggleChecked();
    void onCancel(wxCommandEvent& event);
    void onListKey(wxListEvent& event);
    void onProgress(wxThreadEvent& event);
    void onTaskDone(wxThreadEvent& event);
    void onError(wxThreadEvent& event);
    void startSettingsRead();
    void settingsAnswered(const pluginview::SettingsRead& read);
    void useSettings(const pluginview::SettingsRead& read);

    InstallationContext installation_;
    bool busy_ = false;
    PluginManager manager_;
    std::map<std::string, std::string> notes_;
    std::mutex notesLock_;
    // The view's copy of the manager's list and notes.
    std::vector<PluginInfo> plugins_;
    std::map<std::string, std::string> shownNotes_;
    std::int32_t pendingDays_ = 30;
    bool folderPending_ = false;
    std::filesystem::path pendingFolder_;

    ui::CardList* list_ = nullptr;
    wxGauge* gauge_ = nullptr;
    wxStaticText* status_ = nullptr;
    wxButton* scanButton_ = nullptr;
    wxButton* checkButton_ = nullptr;
    wxButton* updateButton_ = nullptr;
    wxButton* updateAllButton_ = nullptr;
    wxButton* installButton_ = nullptr;
    wxButton* toggleButton_ = nullptr;
    wxButton* deleteButton_ = nullptr;
    wxButton* cancelButton_ = nullptr;
    BackgroundTask task_;
    ui::GameRunCheck gameCheck_{this};
    ui::Reader<pluginview::SettingsRead> settingsReader_{this};
    bool settingsRead_ = false;
    bool keySet_ = false;
    bool scanAfterRead_ = false;
    bool settingsAfterTask_ = false;
    pluginview::SettingsRead pendingSettings_;
};
