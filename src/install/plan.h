#pragma once
// The checks of an installation before anything is written, as Finding rows;
// fills in, in the selection, whether each target exists and who owns it, and
// where replacement files go. Changes nothing on disk.
#include <filesystem>
#include <vector>

#include "game/finding.h"
#include "install/install_selection.h"
#include "install/prepare.h"

namespace installer {

std::vector<Finding> plan(InstallSelection& selection, const std::filesystem::path& gameDir,
                          const ModInfo* info = nullptr);
// OpenIV.asi, the ASI loader and the mods folder.
std::vector<Finding> checkOpenIvPrerequisites(const std::filesystem::path& gameDir);

}  // namespace installer
