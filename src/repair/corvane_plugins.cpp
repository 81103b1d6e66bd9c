/*
 * Finds the .dll files in the game's "plugins" folder that contain the bytes "Corvane", leaving
 * out corvane.dll itself, and returns their bare names sorted, or none when there is no such
 * folder.
 */
#include "repair/corvane_plugins.h"

#include <algorithm>

#include "foundation/helpers.h"
#include "game/gamedir.h"

namespace fs = std::filesystem;

std::vector<std::string> findCorvaneDll(const fs::path& gameFolder) {
    std::vector<std::string> names;
    const fs::path plugins = gamedir::entryIn(gameFolder, "plugins");
    if (plugins.empty()) return names;
    for (const fs::path& file : listFilesWithExtension(plugins, ".dll")) {
        const std::string name = file.filename().string();
        if (toLower(name) == "corvane.dll") continue;
        if (fileContainsBytes(file, "Corvane")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}
