#pragma once
// Planning a repair from a package that the user downloaded: Script Hook V
// ("scripthookv") or Corvane with RAGE Plugin Hook ("corvane"). The game
// folder and the package are checked, the files the repair needs are unpacked
// into a fresh work folder outside the game folder, every file is added,
// replaced or left alone, and the package's versions are compared with what
// the game build needs. Nothing in the game folder changes here.
//
// Work folders: "vintrel_fix" in the user's private work root holds one folder
// per plan, made with mkdir under a random name and held with flock while the
// plan lives; nothing empties that folder on this platform, so each planning
// first removes the folders no living plan holds.
#include <filesystem>
#include <string>

#include "game/finding.h"
#include "repair/fix_package.h"
#include "repair/fix_plan.h"

namespace fix {

Plan planFromPackage(const std::filesystem::path& gameFolder, const Finding& finding,
                     const std::filesystem::path& packagePath, const std::filesystem::path& workRoot,
                     const std::filesystem::path& compatPath);

void planScriptHookVPackage(Plan& plan, const std::filesystem::path& gameFolder, ZipPackage& zip,
                            const std::filesystem::path& workFolder, const std::filesystem::path& compatPath);
void planCorvanePackage(Plan& plan, const std::filesystem::path& gameFolder, ZipPackage& zip,
                        const std::filesystem::path& workFolder, const std::filesystem::path& compatPath);

// Blockers or notes when a version in the package is older than the game
// build needs; an empty version is skipped.
void checkPackageVersion(Plan& plan, const std::filesystem::path& gameFolder, const std::filesystem::path& compatPath,
                         const std::string& scriptHookVVersion, const std::string& corvaneVersion,
                         const std::string& ragePluginHookVersion);

// A note for every replacement by an older file.
void noteDowngrades(Plan& plan);

// "vintrel_fix" in the user's private work root, created; empty when it
// cannot be made.
std::filesystem::path defaultWorkRoot();

// Removes the plan's work folder with everything in it and lets go of it;
// the Check view calls it when the preview closes without a run, or after
// the run.
void removeWorkFolder(Plan& plan);

// The folders in the work root that no living plan holds are removed.
void removeAbandonedWorkFolders(const std::filesystem::path& workRoot);

}  // namespace fix
