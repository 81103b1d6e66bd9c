#pragma once
// The Settings view: the folders, the snapshot options, the days to keep
// safety snapshots of changes, the language, the theme and the plugin
// service's key. It stores nothing itself: Save checks the entries and hands
// one record to the main window (`onSaved`), which applies and stores it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/langpacks.h"
#include "foundation/translations.h"
#include "game/app_settings.h"
#include "game/game_search.h"
#include "repair/safety_pruning.h"
#include "ui/reader.h"
#include "ui/view_task.h"
#include "views/installation_context.h"
#include "views/settings_texts.h"

class SettingsPanel : public wxPanel, public InstallationView {
public:
    explicit SettingsPanel(wxWindow* parent);
    ~SettingsPanel() override;

    // The view shows the installation the main window hands it with its
    // values (loadValues), and reads the game folder's state itself.
    void setInstallation(const InstallationContext&) override {}
    // Every read and check counts, and the view's task too: Save, the
    // search for GTA V, a language pack's install and "Remove now..." each
    // end in what the view shows next.
    bool isSettled() const override { return !isReading(); }

    // Fills the controls; the record becomes the saved values.
    void loadValues(const settings::SettingsValues& values);
    // The controls hold changes that are not saved: the main window does not reload the view.
    bool changed() const { return changed_; }
    const settings::SettingsValues& savedValues() const { return saved_; }
    // The stored key, known after the values were loaded (it is read on a
    // worker): it becomes the saved key, and the field shows it unless edited.
    void showStoredApiKey(const std::string& key);
    // What was saved did not reach the disk: Save is offered again.
    void markNotStored();
    // The file the plugin service's key is saved in, for the key field's tip.
    void setApiKeyFile(const std::filesystem::path& file);

    // Applies and stores the values; true when it did. Unset: counts as true.
    std::function<bool(const settings::SettingsValues&)> onSaved;
    // Empty when saving may go ahead, otherwise what must finish first.
    std::function<wxString()> waitReason;

    // The game folder's state or the safety snapshots' storage is being read,
    // Save or "Remove now..." waits for its read, or the view's task runs.
    bool isReading() const {
        return folderReader_.running() || storageReader_.running() || languagesReader_.running() || saving_ ||
               pruning_ || isBusy();
    }
    // The view's progress row shows work: the search for GTA V (a read,
    // never waited for on close), or the view's task, the installation of a
    // language pack or the removal of safety snapshots.
    bool isBusy() const { return finding_ || (task_ && task_->busy()); }
    // The selectable languages are listed (they are read on a worker; until
    // then the choice holds "System default" and the saved language).
    bool languagesListed() const { return languagesListed_; }
    // Save reads and checks the folders on a worker; its buttons are off meanwhile.
    bool isSaving() const { return saving_; }
    // "Remove now..." reads the storage on a worker before its question.
    bool isReadingForRemoval() const { return pruning_; }
    // For the tests.
    wxStaticText* gameFolderState() const { return gameState_; }
    wxStaticText* storageLine() const { return storage_; }
    wxStaticText* statusLine() const { return status_; }
    wxScrolledWindow* scrollArea() const { return scroll_; }
    ui::ProgressRow* progressRow() const { return progressRow_; }

private:
    void addSection(wxSizer* column, const wxString& title, bool first);
    // Read on a worker; the line keeps its text until the answer comes, and
    // the newest value asked for wins.
    void updateGameFolderState();
    void updateStorage();
    void showGameFolderState(int kind);
    void showLanguages(const std::vector<SelectableLanguage>& languages);
    // Until the list is read, the saved language gets an entry of its own.
    void offerLanguage(const std::string& code);
    void showStorage(const repair::SnapshotStorage& storage);
    void saveAnswered(const settingsview::SaveAnswer& answer);
    void pruneAnswered(const std::filesystem::path& folder, const repair::SnapshotStorage& storage);
    void updateButtons();
    settings::SettingsValues readValues() const;
    void setChanged(bool changed);

    void onChanged(wxEvent& event);
    void onBrowseGame(wxCommandEvent& event);
    void onBrowseSnapshots(wxCommandEvent& event);
    void onFindGame(wxCommandEvent& event);
    void showFound(const std::vector<GameCandidate>& found);
    // The search has answered or was cancelled: its row goes.
    void endFind();
    void languagePackInstalled(bool ok, const LanguagePackInfo& info, const std::string& error);
    void onInstallLanguagePack(wxCommandEvent& event);
    void onPruneRepair(wxCommandEvent& event);
    void onSave(wxCommandEvent& event);
    void onUndo(wxCommandEvent& event);

    settings::SettingsValues saved_;
    bool changed_ = false;
    bool loading_ = false;
    std::vector<std::string> languageCodes_;

    wxScrolledWindow* scroll_ = nullptr;
    wxTextCtrl* gameField_ = nullptr;
    wxTextCtrl* snapshotField_ = nullptr;
    wxStaticText* gameState_ = nullptr;
    wxCheckBox* beforeInstall_ = nullptr;
    wxCheckBox* beforeRestore_ = nullptr;
    wxSpinCtrl* days_ = nullptr;
    wxStaticText* storage_ = nullptr;
    wxChoice* language_ = nullptr;
    wxChoice* theme_ = nullptr;
    wxTextCtrl* apiKey_ = nullptr;
    wxStaticText* status_ = nullptr;
    wxButton* save_ = nullptr;
    wxButton* undo_ = nullptr;
    wxButton* prune_ = nullptr;
    wxButton* findGame_ = nullptr;
    wxButton* pack_ = nullptr;
    ui::ProgressRow* progressRow_ = nullptr;

    // Leaving the view forgets Save's and "Remove now..."'s reads.
    ui::Reader<int> folderReader_{this};
    ui::Reader<repair::SnapshotStorage> storageReader_{this};
    ui::Reader<settingsview::SaveAnswer> saveReader_{this};
    ui::Reader<repair::SnapshotStorage> pruneReader_{this};
    ui::Reader<std::vector<SelectableLanguage>> languagesReader_{this};
    // Find GTA V: Cancel (or closing the view) drops its answer.
    ui::Reader<std::vector<GameCandidate>> findReader_{this};
    bool finding_ = false;
    bool languagesListed_ = false;
    bool saving_ = false;
    bool pruning_ = false;
    // Last: it goes (waiting for a running job) before what the job uses.
    std::unique_ptr<ui::ViewTask> task_;
};
