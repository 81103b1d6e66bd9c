#pragma once
// The Snapshots view's own dialogs: long results, the restore options, the
// clean-up numbers, the help for a restore that did not finish, and the list
// of snapshot archives. Each is modal with the view (or the dialog that opens
// it) as its parent and changes nothing itself: it answers, the view acts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/string.h>

#include "snapshots/snapshot_manager.h"
#include "views/snapshot_texts.h"

class wxWindow;

namespace snapview {

// The dialog of "Restore snapshot": false when not confirmed.
bool askRestoreOptions(wxWindow* parent, const wxString& question, bool saveFirst, RestoreOptions& options);

// The dialog "Clean up snapshots": false when not confirmed.
bool askCleanUpNumbers(wxWindow* parent, std::uint64_t& keepOwn, std::uint64_t& keepSafety);

// Results of the help dialog besides wxID_CANCEL.
inline constexpr int kFinishRestore = 6001;
inline constexpr int kGoBack = 6002;
// "Mark as dealt with", confirmed: the view removes the notice.
inline constexpr int kMarkDealtWith = 6003;

struct HelpChoices {
    wxString text;
    bool hasSafety = false;
    bool finishEnabled = false;
    bool goBackEnabled = false;
    bool markEnabled = true;
    wxString snapshot;
    wxString safety;
    std::function<void()> openFolder;
};
int runPendingHelpDialog(wxWindow* parent, const HelpChoices& choices);

struct ArchiveChoice {
    std::int32_t action = 0;  // 0 nothing, 1 verify, 2 import, 3 delete
    std::filesystem::path path;
};
// The archives of the snapshot folder with their sizes and times; reads the
// disk, so it runs off the window's thread.
std::vector<ArchiveEntry> readArchiveEntries(const std::filesystem::path& snapshotFolder);
ArchiveChoice runArchiveDialog(wxWindow* parent, const std::vector<ArchiveEntry>& archives);

}  // namespace snapview
