#pragma once
// Small read-only looks at files that mods put into the game folder: the
// files of one folder with a given extension, and whether a file holds a
// byte string. Mod files are hostile input: every file is opened once
// (O_NONBLOCK, so a FIFO in a file's place cannot stall the open), judged by
// fstat on that descriptor (only a regular file within the cap is read) and
// read through it, never beyond the size fstat gave.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "foundation/fileops.h"

// Largest file fileContainsBytes searches (32 MiB; exactly 32 MiB is searched).
inline constexpr std::uint64_t kMaxSearchedFileSize = 33554432;

// The program's own file layer, shared by read-only looks that take no layer
// from their caller (it holds no state of its own).
fileops::FileOps& readOnlyFileOps();

// The extension of a file name: from its last "." on; none for a name whose
// only "." is its first character, and for "." and "..".
std::string_view fileNameExtension(std::string_view name);

// The full paths of the regular files directly in `folder` (links followed)
// whose extension, lower-cased (ASCII), equals `extension` (lower case with
// its dot, such as ".dll") exactly, in the platform's listing order (ordinal,
// case-folded). A path that is not a folder gives none and success; a failure
// while listing the folder is the failure.
fileops::Status listFilesWithExtension(fileops::FileOps& ops, const std::filesystem::path& folder,
                                       std::string_view extension, std::vector<std::filesystem::path>& files);
// The same through the program's file layer; a failure gives what was found (none).
std::vector<std::filesystem::path> listFilesWithExtension(const std::filesystem::path& folder,
                                                          std::string_view extension);

// True when `bytes` occurs in the file. False when it is no regular file, is
// larger than kMaxSearchedFileSize or cannot be read. An empty byte string is
// found in every file that may be searched. The file is read in pieces with
// an overlap of the byte string's length less one, not as a whole.
bool fileContainsBytes(const std::filesystem::path& file, std::string_view bytes);
