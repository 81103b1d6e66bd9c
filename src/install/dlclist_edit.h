#pragma once
// Changes of a game folder's effective dlclist.xml: lines added and removed
// when packs are enabled, disabled, removed or an installation is undone.
//
// The game's own update/update.rpf is never written: a list that lives there
// is refused and its lines are handed back to be changed by hand. A list in
// <game>/mods/update/update.rpf is written back into the archive in place; a
// loose list is saved as a file. Every change first backs up the current list
// into <game>/.vintrel/dlclist_backups. Changes take the game folder's mutex
// without waiting (the thread that already holds it, such as a running
// installation, may take it again), so two changes never lose each other's
// lines.
#include <filesystem>
#include <string>
#include <vector>

#include "install/dlclist.h"

namespace installer {

// Adds (add = true) or removes the lines; true when the list then holds (or
// lacks) every one of them. `error` is emptied first and receives the user's
// text on failure.
bool editDlclist(const std::filesystem::path& gameDir, const std::vector<std::string>& lines, bool add,
                 std::string& error);
bool setPackInDlclist(const std::filesystem::path& gameDir, const std::string& line, bool add, std::string& error);

// Writes the effective list's bytes, as they are, to
// <game>/.vintrel/dlclist_backups/dlclist_<time>.xml (a free name).
bool backupDlclist(const std::filesystem::path& gameDir);

// Replaces common/data/dlclist.xml inside the archive the list was read from.
bool writeDlclistToUpdateRpf(DlcList& list, std::string& error);

// Removes the lines that are still in the effective list; returns those that
// must be removed by hand (empty when nothing is left to do). When they were
// kept because the folder's mutex could not be taken, `lockProblem` says why
// (another run holds it, or what is wrong with the lock folder); else it is
// emptied.
std::vector<std::string> removePacksFromDlclist(const std::filesystem::path& gameDir,
                                                const std::vector<std::string>& lines, std::string& lockProblem);

// The folder that holds the list's backups.
std::filesystem::path dlclistBackupFolder(const std::filesystem::path& gameDir);

}  // namespace installer
