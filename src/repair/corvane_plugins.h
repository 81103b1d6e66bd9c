#pragma once
// Finding police-mod plugins that lie directly in the game's "plugins" folder
// instead of "plugins/Corvane", and the two small file helpers it stands on.
// The plugin checks and the Check view's fix that moves such plugins both use
// it. Nothing here changes the disk; every problem reads as "not there".
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The full paths of the regular files (links followed) directly in `folder`
// whose extension, lower-cased, equals `extension` (lower case with its dot,
// such as ".dll"), in the order the folder listing gives them. The extension
// is the name from its last "." on; a name whose only "." is its first
// character has none. Empty when the folder is no folder or cannot be read.
std::vector<std::filesystem::path> listFilesWithExtension(const std::filesystem::path& folder,
                                                          const std::string& extension);

// True when `bytes` occurs in the file (an empty string always does). Files
// over 32 MiB (33,554,432 bytes is still read) and unreadable files give false.
bool fileContainsBytes(const std::filesystem::path& file, std::string_view bytes);

// The file names (as spelled on disk, UTF-8, sorted by bytes) of the ".dll"
// files directly in the game folder's "plugins" folder, other than the
// framework's own "Corvane.dll" (any case), that carry the framework's
// assembly name "Corvane" (exact case).
std::vector<std::string> findCorvaneDll(const std::filesystem::path& gameFolder);
