#pragma once
// Between the portable resolver of relative paths (pathresolve.cpp) and each
// system's lookup of one name in a folder: not for callers above this folder.
#include <filesystem>
#include <string>
#include <system_error>

namespace platform::pathlookup {

// What one folder holds under a name, without following a link.
enum class EntryKind { missing, folder, link, other };

// Looks `name` up in the folder `dirFd` as the system's letter-case rules
// say: `found` receives the name on disk; two names that differ only in
// case make it ambiguous.
std::error_code lookupName(int dirFd, const std::string& name, std::string& found, bool& ambiguous,
                           EntryKind& kind);

// The error of a failed open of the folder `name` in `dirFd` without
// following links, with a link there reported as one (ELOOP).
std::error_code folderOpenError(int dirFd, const char* name, int err, bool& isLink);

// The path of one name (UTF-8) as the system's paths hold it.
std::filesystem::path pathOfName(const std::string& name);

}  // namespace platform::pathlookup
