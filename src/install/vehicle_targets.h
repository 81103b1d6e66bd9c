#pragma once
// Where loose vehicle model and texture files (.yft/.ytd) of a selection go:
// into the dlc.rpf of an installed add-on pack that holds the file or its base
// model, or else into the program's own override pack.
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "install/install_selection.h"
#include "install/pack_index.h"

namespace installer {

struct VehicleTargets {
    std::map<std::string, std::set<std::string>> basePacks;  // pack name -> model names
    std::set<std::string> originalModels;
    std::set<std::string> unknownModels;
};

// The game's original vehicle model names that replacement files are expected to replace.
const std::set<std::string>& originalVehicleModels();

// "mods/update/x64/dlcpacks/" when <game>/mods is a folder, else "update/x64/dlcpacks/".
std::string packTargetPrefix(const std::filesystem::path& gameDir);
// <game>/mods is a folder.
bool hasModsFolder(const std::filesystem::path& gameDir);

// The override pack's name for a selection name: "vintrel_" and the sanitised
// name, at most 24 characters, without "_" at its end. When that pack's
// dlc.rpf exists and no installation of the same name owns it, the first free
// name with "_2", "_3", ... (still within 24 characters).
std::string overridePackNameFor(const std::filesystem::path& gameDir, const std::string& selectionName);

// Fills archivePath, pathInArchive, target, targetExists and owner of every
// replacement file (one with a modelName) and the selection's override pack name.
// `packs` (when given) is the game folder's pack list, so that it is listed once per plan.
VehicleTargets vehicleReplacementTargets(InstallSelection& selection, const std::filesystem::path& gameDir,
                                         const std::vector<AddonPack>* packs = nullptr);

}  // namespace installer
