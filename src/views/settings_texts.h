#pragma once
// The Settings view's logic without a window: the folder state's words, the
// record shown in the controls and read back from them, the refusals of Save
// in their order (both nestings of the two folders included), and the texts
// of the safety snapshots of changes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <wx/string.h>

#include "game/app_settings.h"
#include "repair/safety_pruning.h"

// The state text of a folder kind (gamedir::folderKind).
wxString describeGameFolder(int kind);

namespace settingsview {

// What the controls hold, one value per control.
struct Controls {
    wxString gameDir;
    wxString snapshotDir;
    bool snapshotBeforeInstall = true;
    bool safetySnapshotBeforeRestore = true;
    int days = 30;
    int language = 0;  // entry of the language choice; 0 "System default"
    wxString apiKey;
    int theme = 0;     // 0 "Dark", 1 "Light"
};

// `codes` runs parallel to the language choice: "" first, then each language.
Controls controlsFromValues(const settings::SettingsValues& values, const std::vector<std::string>& codes);
settings::SettingsValues valuesFromControls(const Controls& controls, const std::vector<std::string>& codes);

// The folder as far as it exists with links resolved, the rest normalised;
// empty when it cannot be worked out.
std::filesystem::path canonicalFolder(const std::filesystem::path& folder);
// `inner` is `outer` or lies below it: canonical paths compared component by
// component (ASCII letter case not counting), and the existing folders also
// by file identity.
bool folderInside(const std::filesystem::path& inner, const std::filesystem::path& outer);

struct SaveCheck {
    wxString refusal;  // empty: the values may be saved
    settings::SettingsValues values;  // with both folders in canonical form
};
// The checks of Save in their order; `kind` is gamedir::folderKind of the game folder.
SaveCheck checkForSave(const settings::SettingsValues& values, int kind);

// The two records hold the same entries, field by field.
bool sameEntries(const settings::SettingsValues& a, const settings::SettingsValues& b);

// What Save found on its worker: the entries it was asked for and the
// checks' answer. (An answer that comes after the view was left never
// arrives: the view forgets that read.)
struct SaveAnswer {
    settings::SettingsValues asked;
    SaveCheck check;
};
// Save's reads, on a worker: the game folder's kind, then the checks.
SaveAnswer readForSave(const settings::SettingsValues& asked);
// What Save does with the answer: dropped when an entry changed meanwhile;
// then the box of what must finish first (`waitReason` not empty), the
// refusal, or the values are stored.
enum class SaveStep { Drop, Wait, Refuse, Store };
SaveStep saveStep(const SaveAnswer& answer, const settings::SettingsValues& now, const wxString& waitReason);

// What "Remove now..." does with the storage read for it: dropped when the
// saved snapshot folder changed meanwhile; then the "could not be read" box,
// the "nothing to remove" box, or the question.
enum class PruneStep { Drop, Unreadable, Nothing, Ask };
PruneStep pruneStep(const std::filesystem::path& askedFolder, const std::filesystem::path& folderNow,
                    const repair::SnapshotStorage& storage);

// "Stored: N (size)" or "Stored: could not be read".
wxString storageText(const repair::SnapshotStorage& storage);
wxString pruneQuestion(const repair::SnapshotStorage& storage);

// "[label] folder  -  state" for "Find GTA V" with several candidates.
wxString candidateLine(const std::string& label, const std::filesystem::path& folder, int kind);

// The text shown when no installation was found: `lead` (the line before),
// the places looked in, and how to choose the folder by hand.
wxString gameNotFoundText(const wxString& lead, const std::vector<std::string>& places);

}  // namespace settingsview
