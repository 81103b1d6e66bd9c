#pragma once
// Relative paths that come from outside (files, archives, plans, the network),
// letter case as Windows treats it, and the case-insensitive resolver.
//
// A relative path from outside treats "\" as a separator: it is turned into
// "/" before any check, so "..\x" is refused exactly like "../x". Names compare
// with ASCII case folding; user-visible listings sort ordinally on the
// upper-case fold, as Windows shows them.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fd.h"

namespace platform {

// Why a relative path was refused.
enum class PathRefusal {
    none,
    empty,           // the path is empty
    rooted,          // begins with a separator
    driveQualified,  // "C:x", "C:\x"
    dotDot,          // a ".." component
    dot,             // a "." component (unless allowed)
    emptyComponent,  // "a//b", trailing separator
    colon,           // ":" anywhere else (alternate data streams)
    reservedName,    // CON, PRN, AUX, NUL, COM1-9, LPT1-9 with or without extension
    invalidUtf8,     // a name that is not valid UTF-8
    invalidChar,     // a control character or one of " * < > ? |
    trailingDotOrSpace,  // a name ending in "." or " " (Windows drops them)
};

struct RelPathOptions {
    // "." components are dropped instead of refused ("./a" is "a").
    bool allowDotComponents = false;
    // Refuse what a Windows file name cannot hold: control characters,
    // " * < > ? | and names ending in a dot or a space.
    bool windowsNameRules = true;
};

// The Windows error number a refusal is reported with: 161 (bad path name) for
// the shape of the path (empty, rooted, drive, "..", ".", empty component),
// 123 (invalid name) for what is wrong inside a name.
std::error_code refusalError(PathRefusal refusal);

// Turns every "\" into "/".
std::string normalizeSeparators(std::string_view rel);

// True for CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 in any letter case, with or
// without an extension, trailing spaces before the extension ignored
// ("nul.txt", "Com1 .log", "lpt9" are reserved; "com0", "com10", "console" are not).
bool isReservedDeviceName(std::string_view name);

// True when the bytes are valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool isValidUtf8(std::string_view text);

// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t cp);

// Decodes the UTF-8 sequence at `index` and moves past it; false (moving one
// byte on) when no valid sequence starts there or `index` is at the end.
bool decodeUtf8At(std::string_view text, std::size_t& index, char32_t& cp);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD,
// for showing names that were not refused (folder listings).
std::string toDisplayUtf8(std::string_view text);

// Checks a relative path from outside. On success `components` (when given)
// receives its names in order; on refusal it is left empty.
PathRefusal checkRelativePath(std::string_view rel, std::vector<std::string>* components = nullptr,
                              const RelPathOptions& options = {});

// ASCII case folding (other bytes unchanged).
std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);
bool equalsFolded(std::string_view a, std::string_view b);

// Ordinal comparison on the upper-case fold, as Windows sorts names it shows;
// names equal when folded are ordered by their exact bytes so the order is total.
// Returns <0, 0 or >0.
int compareForDisplay(std::string_view a, std::string_view b);
inline bool lessForDisplay(std::string_view a, std::string_view b) { return compareForDisplay(a, b) < 0; }
void sortForDisplay(std::vector<std::string>& names);

struct ResolveOptions {
    // Refuse a symbolic link anywhere on the way, the last component included
    // (folders below the root are opened with O_NOFOLLOW).
    bool refuseLinks = true;
    // Components that do not exist are reported as new; when false a missing
    // component fails with 2 (last) or 3 (on the way).
    bool allowNew = true;
    RelPathOptions pathRules;
};

// The outcome of resolving a relative path below a root.
struct Resolution {
    // Empty on success. Refused paths give refusalError(); two entries that
    // differ only in case give 123 with `ambiguous` set; a link on the way
    // (with refuseLinks) gives 1920 with `linkAt` set; a file where a folder is
    // needed gives 267; other failures carry the mapped errno.
    std::error_code error;
    PathRefusal refusal = PathRefusal::none;
    bool ambiguous = false;
    std::size_t ambiguousAt = 0;  // component index, valid when `ambiguous`
    bool link = false;
    std::size_t linkAt = 0;       // component index, valid when `link`

    // The root joined with the resolved names: the names found on disk for the
    // components that exist, the given names for the new ones.
    std::filesystem::path path;
    std::vector<std::string> names;
    // The leading components that exist; names[existing..] are new.
    std::size_t existing = 0;
    // The last component exists and is a folder.
    bool isFolder = false;

    bool ok() const { return !error; }
    bool exists() const { return ok() && existing == names.size(); }
    bool isNew(std::size_t index) const { return index >= existing; }
    // The relative path as resolved, joined with "/".
    std::string relative() const;
};

// Resolves `rel` below `root` without regard to case: for each component the
// exact name first, else the one entry that equals it when ASCII-folded; two
// such entries make the path ambiguous. From the first missing component on,
// every component is new. The root itself may be reached through links.
Resolution resolvePath(const std::filesystem::path& root, std::string_view rel,
                       const ResolveOptions& options = {});

// As resolvePath, relative to an open folder. `path` is built on `rootPath`
// (may be empty). When `holder` is given it receives a descriptor (O_DIRECTORY,
// O_CLOEXEC) of the folder that holds the last resolved component: the parent of
// the final component when all components but the last exist, otherwise the
// deepest existing folder on the way.
Resolution resolveAt(int rootFd, const std::filesystem::path& rootPath, std::string_view rel,
                     const ResolveOptions& options = {}, UniqueFd* holder = nullptr);

// Opens a folder for walks that must not follow links (O_DIRECTORY | O_NOFOLLOW
// | O_CLOEXEC), relative to `dirFd` (AT_FDCWD for plain paths).
std::error_code openFolderNoFollow(int dirFd, const std::filesystem::path& name, UniqueFd& out);

// Whether any component of `path` below `base` is a symbolic link
// (checked with lstat, components of `base` itself not checked).
// Missing components end the walk without error.
std::error_code hasLinkBelow(const std::filesystem::path& base, const std::filesystem::path& rel, bool& found);

}  // namespace platform
