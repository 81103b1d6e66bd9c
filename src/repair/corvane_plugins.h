#pragma once
// Finding police-mod plugins that lie directly in the game's "plugins" folder
// instead of "plugins/Corvane". The file helpers it stands on (the listing
// by extension and the capped byte search) are the foundation's.
// The plugin checks and the Check view's fix that moves such plugins both use
// it. Nothing here changes the disk; every problem reads as "not there".
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/file_probe.h"  // listFilesWithExtension, fileContainsBytes

// The file names (as spelled on disk, UTF-8, sorted by bytes) of the ".dll"
// files directly in the game folder's "plugins" folder, other than the
// framework's own "Corvane.dll" (any case), that carry the framework's
// assembly name "Corvane" (exact case).
std::vector<std::string> findCorvaneDll(const std::filesystem::path& gameFolder);
