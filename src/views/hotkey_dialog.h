#pragma once
// The key-settings editor ("Hotkey editor"): the key bindings of the mods in
// the game folder with the game's own as read-only rows, which keys clash
// (certainly or possibly), a search and a filter, free keys, and the change
// of one key at a time on a worker of its own behind a safety snapshot; also
// the restore of a key change that did not finish.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "repair/hotkey_change.h"
#include "repair/hotkey_scan.h"
#include "repair/hotkey_write.h"
#include "ui/background_task.h"
#include "ui/reader.h"
#include "ui/view_task.h"
#include "views/hotkey_texts.h"

class HotkeyDialog : public wxDialog {
public:
    HotkeyDialog(wxWindow* parent, const std::filesystem::path& gameFolder,
                 const std::filesystem::path& snapshotFolder);
    ~HotkeyDialog() override;

    // Reads the key settings and the state of an earlier change again on the
    // dialog's worker; the list shows them when the read is done (isReading()
    // and busy until then).
    void reload();
    void fillList();
    void showDetails();
    // The key setting of the selected row, or null.
    const hotkeys::KeySetting* selectedSetting() const;
    // The raw name chosen in "New key"; empty when none.
    std::string selectedKeyName() const;

    bool isBusy() const { return busy_; }
    bool isReading() const { return reading_; }
    // The running programs are being looked at before a change or a restore.
    bool isCheckingGame() const { return checkingGame_; }
    int pendingState() const { return pendingState_; }
    wxListCtrl* list() const { return list_; }
    wxChoice* filterChoice() const { return filter_; }
    wxChoice* keyChoice() const { return keyChoice_; }
    wxTextCtrl* searchField() const { return search_; }
    wxButton* changeButton() const { return changeButton_; }
    wxButton* restoreButton() const { return restoreButton_; }
    wxButton* closeButton() const { return closeButton_; }
    wxStaticText* summaryLabel() const { return summary_; }
    wxStaticText* noteLabel() const { return note_; }
    ui::ProgressRow* progressRow() const { return progressRow_; }

    // Test seam: the hooks every change and restore get (process list, file
    // layer, a progress function called on the worker after the dialog's
    // own); empty members mean the system's.
    static repair::ChangeHooks& testHooks();
private:
    // What one read of the game folder's key settings found.
    struct Read {
        hotkeys::ScanResult scan;
        int pendingState = 0;
        bool ok = false;
        std::string error;  // why it could not be read
    };
    // The programs that keep the game folder busy are looked at on a worker
    // before a change or a restore; `then` follows on the window's thread
    // when nothing blocks.
    void checkGameThen(std::function<void()> then);
    void gameChecked(const std::string& blocking, const std::function<void()>& then);
    void readDone(const Read& read);
    void onChange();
    void changeChecked(const hotkeys::KeySetting& setting, std::size_t index, const std::string& newKey);
    void restoreChecked();
    void changeDone(const hotkeys::WriteResult& r);
    void restored(const hotkeys::RestoreResult& r);
    void onProgress(wxThreadEvent& event);
    void onRestore();
    void onClose(wxCloseEvent& event);
    wxString fileText(const hotkeys::KeySetting& setting) const;
    void wrapDetails();

    std::filesystem::path gameFolder_;
    std::filesystem::path snapshotFolder_;
    hotkeys::ScanResult scan_;
    hotkeyview::Clashes clashes_;
    std::vector<std::size_t> visible_;
    std::vector<std::string> keyNames_;
    int pendingState_ = 0;
    bool busy_ = false;
    bool reading_ = false;
    bool checkingGame_ = false;
    long selectAfterRead_ = -1;  // the row to select again once read
    // Reads and looks are dropped with the dialog; a key change is waited for.
    ui::Reader<Read> reader_{this};
    ui::Reader<std::string> gameLook_{this};
    std::atomic<bool> cancel_{false};
    wxString savedTitle_;
    bool titleSaved_ = false;
    wxString detailsText_;

    wxStaticText* summary_ = nullptr;
    wxTextCtrl* search_ = nullptr;
    wxChoice* filter_ = nullptr;
    wxButton* readAgain_ = nullptr;
    wxListCtrl* list_ = nullptr;
    wxStaticText* details_ = nullptr;
    wxStaticText* freeKeys_ = nullptr;
    wxChoice* keyChoice_ = nullptr;
    wxButton* changeButton_ = nullptr;
    ui::ProgressRow* progressRow_ = nullptr;
    wxButton* closeButton_ = nullptr;
    wxStaticText* note_ = nullptr;
    wxButton* restoreButton_ = nullptr;
    // Last: it goes (waiting for a running change or restore) before what the task uses.
    std::unique_ptr<ui::ViewTask> task_;
};

// Shows the editor modally over `parent` and destroys it when it closes.
void showHotkeyDialog(wxWindow* parent, const std::filesystem::path& gameFolder,
                      const std::filesystem::path& snapshotFolder);
