#pragma once
// The AI Repair view: the main window knows it only through this panel.
#include <filesystem>
#include <string>

#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/string.h>

// Scrolls up and down where the window is shorter than all the view shows
// (a conversation, a status line and a note in the smallest window).
class AiRepairPanel : public wxScrolled<wxPanel> {
public:
    explicit AiRepairPanel(wxWindow* parent);
    ~AiRepairPanel() override;

    // The game folder (a placeholder that is never a game folder when there is
    // none), the snapshot folder, the days to keep safety snapshots and the
    // sign-in state file (empty: the service is not contacted). Reads the
    // view's state again on a worker and fetches answers still awaited.
    // `gameFolderKind` is the folder's kind (a gamedir kind) when the caller
    // has looked at it; otherwise (-1) the view looks.
    virtual void configure(const std::filesystem::path& gameFolder, const std::filesystem::path& snapshotFolder,
                           int snapshotDays, const std::filesystem::path& stateFile, int gameFolderKind = -1) = 0;
    // Puts the question into the question box and keeps the log lines around
    // the finding for the next new analysis; nothing is sent.
    virtual void askAbout(const wxString& question, const std::string& context) = 0;
    // True while the view reads its state, looks for a running game before
    // working in the game folder, or works there.
    virtual bool isBusy() const = 0;
    // True while a change to the game folder (or the check before an undo)
    // runs as the view's task.
    virtual bool isChangingFiles() const = 0;
};

// The AI Repair view, owned by `parent`.
AiRepairPanel* createAiRepairPanel(wxWindow* parent);
