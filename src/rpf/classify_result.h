#pragma once
// What the classification of a mod produces: its install units, each a list of
// classified files with their targets in the game folder, the groups of units
// that are alternatives of each other, the files that are not installed and,
// when nothing is installable, the reason. Made by the mod classifier and by
// the classification of OpenIV packages; read by the installer and the views.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "game/install_type.h"

// One file of an install unit.
struct ClassifiedFile {
    std::filesystem::path source;  // the file in the unpacked mod
    std::string relPath;           // its path in the mod, "/" separated
    // Where it goes, relative to the game folder with "/"; for loose textures
    // and models "skin:" and the lower-case file name until the installer
    // finds the archive that takes them.
    std::string target;
    InstallType kind = InstallType::unknown;
    bool targetExists = false;   // set when the installer plans the unit
    std::string owner;           // the installation that owns an existing target
    std::string modelName;       // a loose .ytd/.yft: its lower-case model name
    std::string archivePath;     // a replacement file: the pack's dlc.rpf that takes it
    std::string pathInArchive;   // a replacement file: its path inside that archive
};

// One installable unit of a mod.
struct InstallUnit {
    std::string name;  // shown when the user chooses among variants
    InstallType kind = InstallType::other;
    std::vector<ClassifiedFile> files;  // in the order they were added
    std::string packName;               // add-on packs: the pack folder's name under dlcpacks
    std::filesystem::path packFolder;   // add-on packs: the folder that holds dlc.rpf in the mod
};

struct ClassifyResult {
    std::vector<InstallUnit> units;
    // Lists of two or more unit indices whose targets overlap: only one of
    // each list may be installed.
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::string> skipped;  // one text per file not installed
    std::string message;               // set only when there is no unit
};

namespace classifier {

// An add-on pack folder name: 1 to 48 bytes, each an ASCII letter or digit, "_" or "-".
inline bool isValidPackFolderName(std::string_view text) {
    if (text.empty() || text.size() > 48) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace classifier
