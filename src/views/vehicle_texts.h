#pragma once
// The texts and small decisions of the Vehicles view, without a window: which
// packs show under the search and filter, the details of a pack, the bad
// dlclist.xml lines, and the words of each pack operation.
#include <cstddef>
#include <string>
#include <vector>

#include <wx/string.h>

#include "install/installer.h"
#include "install/quick_install.h"
#include "install/vehicle_manager.h"

// One bad dlclist.xml line.
struct BadDlcLine {
    std::string line;
    bool listedTwice = false;  // an extra copy of a line; false: its pack is not there
};

// What the GUI thread knows of the packs: a copy taken after a task.
struct VehiclePackRow {
    AddonPack pack;
    std::vector<bool> elsConfigured;  // per vehicle: ELS/pack_default holds its configuration
};
struct VehicleSnapshot {
    std::vector<VehiclePackRow> packs;
    bool hasEls = false;  // ELS.asi is in the game folder
};

namespace vehicleview {

// Whether a pack shows under the filter (0 all, 1 enabled, 2 disabled) and the
// search text (already lower-cased; empty shows everything).
bool packShown(const AddonPack& pack, const std::string& needleLower, int filter);
wxString countText(std::size_t shown, std::size_t total);
wxString conflictNoteText(std::size_t conflicts);
// The details box of one pack.
wxString detailsText(const VehiclePackRow& row, bool hasEls, const std::vector<SpawnNameConflict>& conflicts);
// The spawn names for the clipboard: one a line, each ending in "\n".
std::string spawnNamesClipboard(const AddonPack& pack);
std::vector<BadDlcLine> mergeBadLines(const std::vector<std::string>& missing,
                                      const std::vector<std::string>& duplicates);
wxString warningText(std::size_t lines);
wxString removeLinesQuestion(const std::vector<BadDlcLine>& lines);
wxString linesLeftText(const std::vector<BadDlcLine>& left);
// The notes of an installation: manual steps, dlclist lines, then warnings.
std::string installNotes(const InstallOutcome& outcome);
wxString doneWithNotes(const wxString& done, const wxString& notes);
wxString enabledText(const std::vector<std::string>& names, bool enable);
wxString enableFailedText(const std::vector<std::string>& names, bool enable, const std::string& error);
wxString removeQuestion(const std::string& name);

// The words of an install run from an archive or a folder
// (installer::quickInstall).
struct InstallRun {
    bool ok = false;       // false: `text` is the error
    bool installed = false;
    wxString text;         // the done or error text
    wxString notes;        // to finish, or to be aware of
};
InstallRun installRun(const installer::QuickInstall& run);

}  // namespace vehicleview
