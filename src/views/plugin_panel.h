#pragma once
// The Plugins view: the plugins of the game folder (Corvane, RAGE Plugin Hook,
// ASI and scripts) as cards with version, latest version, category, state and
// the .NET references they miss; scan, update check, update of one or all,
// disable, enable, delete and install from a file or an archive, each change
// a guarded change. Every one runs as the view's job (ui::ViewTask) and shows
// in its progress row.
//
// The plugin manager belongs to the running job while one runs; the GUI
// thread reads plugins only from the view's own copy, taken when the job has
// ended (the worker has then been joined). Every operation acts on the plugin
// of the selected row, found by its path.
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
#include <wx/panel.h>
#include <wx/stattext.h>

#include "game/dotnet_refs.h"
#include "game/install_type.h"
#include "install/plugin_file_install.h"
#include "install/plugin_manager.h"
#include "ui/reader.h"
#include "ui/view_task.h"
#include "views/installation_context.h"
#include "views/plugin_texts.h"

namespace ui {
class CardList;
}

// The Plugins view's file reads and install run (its texts and decisions:
// plugin_texts.h).
namespace pluginview {

// The view's settings file read on a worker: a missing or unreadable file
// gives empty settings.
SettingsRead readSettings(const std::filesystem::path& file);
// The "Choose category" dialog of Install from file: its list shows every
// category as a whole row (eight at most; more scroll).
std::unique_ptr<wxSingleChoiceDialog> categoryDialog(wxWindow* parent);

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
    // A job runs (the look for a running game before it does not count).
    bool isBusy() const { return task_->busy() && !task_->looking(); }
    // An action that changes the game folder looks for a running game first.
    bool isLookingForGame() const { return task_->looking(); }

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
    // The last job's result (the running job shows in the progress row).
    wxStaticText* statusLine() const { return status_; }
    ui::ProgressRow* progressRow() const { return progressRow_; }

    // Test seams: called only by tests and src/selftest/.
    PluginManager& managerForTesting() { return manager_; }
    // Runs `work` as the view's job, as Scan does (the job may change the
    // manager's plugins): what it returns is the done text. False (nothing
    // started, the wait text shown) while a job runs.
    bool startJobForTesting(std::function<wxString(ui::ViewTask::Job&)> work);

private:
    // What a job leaves for the GUI thread: its done text, or the text of
    // its failure.
    struct JobEnd {
        wxString text;
        bool failed = false;
    };

    void createControls();
    void refreshList();
    void updateButtons();
    void busyChanged();
    // The wait text in the status line while a job (or its look) runs.
    bool refuseWhileBusy();
    // Runs `work` as the view's job on the manager, then the unmet .NET
    // references; the view takes the manager's plugins when it has ended.
    bool startPluginJob(std::function<JobEnd(ui::ViewTask::Job&)> work);
    void jobEnded(const JobEnd& end);
    // Looks for a running game on a worker, then calls `then` unless a job
    // began or the folder (with `sameSelection`, the selected plugin) changed.
    void lookForGameThen(bool sameSelection, std::function<void()> then);
    // Runs after every job on the worker: the unmet .NET references.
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
    void onListKey(wxListEvent& event);
    void startSettingsRead();
    void settingsAnswered(const pluginview::SettingsRead& read);
    void useSettings(const pluginview::SettingsRead& read);

    InstallationContext installation_;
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
    ui::ProgressRow* progressRow_ = nullptr;
    wxStaticText* status_ = nullptr;
    wxButton* scanButton_ = nullptr;
    wxButton* checkButton_ = nullptr;
    wxButton* updateButton_ = nullptr;
    wxButton* updateAllButton_ = nullptr;
    wxButton* installButton_ = nullptr;
    wxButton* toggleButton_ = nullptr;
    wxButton* deleteButton_ = nullptr;
    ui::Reader<pluginview::SettingsRead> settingsReader_{this};
    bool settingsRead_ = false;
    bool keySet_ = false;
    bool scanAfterRead_ = false;
    bool settingsAfterTask_ = false;
    pluginview::SettingsRead pendingSettings_;
    // Last: it goes (waiting for a running job) before the manager the job uses.
    std::unique_ptr<ui::ViewTask> task_;
};
