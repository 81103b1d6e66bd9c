#pragma once
// The path checks of a fix plan: each adds exactly one blocker to the plan
// when it refuses, and says whether the folder or target may be changed.
#include <filesystem>
#include <string>

#include "repair/fix_plan.h"

namespace fix {

// The folder is a GTA V Legacy folder and is not reached through a link.
bool checkGameFolder(Plan& plan, const std::filesystem::path& gameFolder);

// The relative path is one this program writes to, is none of the game's own
// files, has no link on its way below the game folder, and is a plain file
// when it exists. A target that does not exist yet passes.
bool checkTarget(Plan& plan, const std::filesystem::path& gameFolder, const std::string& relative);

}  // namespace fix
