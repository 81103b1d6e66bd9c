#pragma once
// The exact undo of a dlclist.xml line written in place into
// mods/update/update.rpf by an installation. Before the first such write the
// archive's length and its header and entry table are kept in
// <game>/.vintrel/dlclist_undo/<id>.bin; an in-place replacement only appends
// data and rewrites one entry, so putting the table back and cutting the file
// to its old length gives the archive back byte for byte.
#include <filesystem>
#include <string>
#include <vector>

namespace installer {

std::filesystem::path dlclistUndoPath(const std::filesystem::path& gameDir, const std::string& id);
// Keeps the archive's state before it is changed; true when kept (or already
// kept for this installation).
bool keepArchiveState(const std::filesystem::path& gameDir, const std::string& id,
                      const std::filesystem::path& archive);
// Puts the kept state back when there is one and the archive still has the
// same header and at least its old length; true when it was put back.
bool restoreArchiveState(const std::filesystem::path& gameDir, const std::string& id);
void dropArchiveState(const std::filesystem::path& gameDir, const std::string& id);
// Drops every kept state but those of the given installations.
void dropArchiveStatesExcept(const std::filesystem::path& gameDir, const std::vector<std::string>& ids);

}  // namespace installer
