#pragma once
// Staging of what cannot be installed as install units: a lone OpenIV package
// that is not a plain add-on vehicle pack, or a single gameconfig.xml that
// belongs inside update.rpf. The package code works out its write plan in the
// mod's work folder without writing to the game folder; the plan is carried
// out later as a guarded change.
#include <filesystem>
#include <vector>

#include "install/prepare.h"

namespace installer {

// The ".oiv" files of a folder tree (extension in any case), sorted; links are
// not followed.
std::vector<std::filesystem::path> listFilesRecursive(const std::filesystem::path& folder);

void stageOivPackage(PreparedMod& mod, const std::filesystem::path& gameDir);
void stageGameconfig(PreparedMod& mod, const std::filesystem::path& gameDir);

}  // namespace installer
