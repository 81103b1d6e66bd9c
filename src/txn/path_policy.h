#pragma once
// Which paths in a game folder the program may write to.
//
// A relative path here is UTF-8 text with "/" between its elements, relative
// to the game folder. The game's own files and folders are never a target of a
// change; the working folder ".vintrel" is the program's own and is never
// named by a caller. The checks that take a fix plan and add blockers to it
// are the repair side's (repair/fix_path_policy.h); the walks that look for
// links on the way to a path are here, since lower layers use them too.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The elements of a relative path, split at every "/". Empty pieces count:
// "" gives one empty element, "a/" gives "a" and "", "a//b" gives "a", "", "b".
std::vector<std::string> splitPathComponents(const std::string& relative);

// True for "con", "prn", "aux", "nul" and "com0"-"com9", "lpt0"-"lpt9" in any
// letter case, judged on the part before the first "." with trailing spaces
// dropped ("NUL.txt", "con .log" are reserved; "console", "com10" are not).
bool isReservedDeviceName(std::string_view element);

// A relative path this program may write to: 1 to 240 bytes of valid UTF-8,
// not rooted, no "\" or ":", no control byte and none of " * < > ? |; every
// element non-empty, not "." or "..", not ending in "." or a space and not a
// reserved device name; the first element not the working folder ".vintrel".
bool isSafeRelativePath(const std::string& relative);

// One of the game's own files or folders: any ".rpf" file, anything below
// "update", "x64", "mods", "redistributables" or "installers", or one of the
// game's executables, libraries and settings files at the root.
bool isGameOwnFile(const std::string& relative);

namespace fix {

// Whether `path` is reached through a link: the path itself is tested first,
// then every folder above it up to the root. True with the link's path in
// `where`; a path whose absolute form cannot be made counts as reached
// through a link (`where` is then the path itself). Missing elements are
// passed over; mount points are not links.
bool linkOnTheWay(const std::filesystem::path& path, std::filesystem::path& where);

// Whether an element of `relative` below `gameFolder` (the game folder itself
// not tested, the last element included) is a link. Stops with false at the
// first element that does not exist. True with the link's path in `where`.
bool checkPathTypes(const std::filesystem::path& gameFolder, const std::string& relative,
                    std::filesystem::path& where);

}  // namespace fix
