#pragma once
// The texts and small decisions of the Library view, without a window: the
// rows' texts and the search, the user's group names, the words of file
// checks and of an uninstall, and the dlclist.xml entries an uninstall takes.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wx/string.h>

#include "game/install_ledger.h"

namespace libraryview {

// The longest group name, in characters.
constexpr std::size_t kGroupLimit = 40;

// The texts of one installation that the search and the filters look at.
struct RowTexts {
    wxString name, type, version, source, group;
};
RowTexts rowTexts(const InstallLedger::Installation& installation, const wxString& group);
// `search` as typed (not trimmed); `type` and `group` empty for "all".
bool matches(const RowTexts& row, const wxString& search, const wxString& type, const wxString& group);

// A group as it is stored: control characters as blanks, trimmed, at most 40
// characters; empty removes the group.
wxString cleanGroup(const wxString& text);
// Whether a group may be kept for the id (only ids the ledger itself makes).
bool groupKeyAllowed(const std::string& id);

wxString fileStateText(const InstallLedger::FileCheck& check);
// The status line of the check of one installation.
wxString singleCheckText(const std::string& name, const std::vector<InstallLedger::FileCheck>& checks);

// The check of all installations: box text, whether it is a warning, status line.
struct AllChecks {
    wxString boxText;
    bool warning = false;
    wxString status;
};
// Each checked installation's name with the checks of its files.
using CheckResults = std::vector<std::pair<std::string, std::vector<InstallLedger::FileCheck>>>;
AllChecks allChecksText(const CheckResults& results, std::size_t installations);

wxString uninstallQuestion(const std::string& name, std::size_t files);
// Whether the ledger changed nothing (unknown id, folder not held, an unfinished
// installation over it, marker not written).
bool uninstallChangedNothing(const InstallLedger::UninstallResult& result);
wxString uninstallText(const std::string& name, const InstallLedger::UninstallResult& result);
// With `why` (the uninstall's refusal) the reason follows.
wxString notUninstalledText(const std::string& name, const std::string& why = {});
// The box of the files left in place (at most 20 listed, then "…").
wxString leftInPlaceText(const std::vector<std::string>& left);
// With `why` (the lock folder's fault, another run) the reason comes first.
wxString dlclistBoxText(const std::vector<std::string>& entries, const std::string& why = {});
// The installation's dlclist lines that may go: not those of a pack whose
// dlc.rpf the uninstall left in place.
std::vector<std::string> dlcEntriesToRemove(const std::vector<std::string>& entries,
                                            const std::vector<std::string>& leftPaths);

// Which of the view's buttons are on. `selected`: an installation is
// selected, `webSource`: its source is a web address; `taskRuns`: a check of
// the files, an uninstall or the look before it runs; `changing`: a change to
// the game folder runs (an uninstall, or the undo or finish of one that a
// killed run left), whose list would show the folder half-way.
struct Buttons {
    bool refresh = false, uninstall = false, verify = false, setGroup = false, openSource = false;
};
Buttons buttonStates(bool selected, bool webSource, bool taskRuns, bool changing);

}  // namespace libraryview
