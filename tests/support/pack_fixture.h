#pragma once
// Add-on vehicle packs for tests, made by code: a pack folder with a dlc.rpf
// holding content.xml, a vehicles.meta, a handling.meta and a nested
// x64/vehicles.rpf of model files, as mods ship them.
#include <filesystem>
#include <string>
#include <vector>

#include "support/rpf_fixture.h"

namespace testsupport {

struct PackSpec {
    std::vector<std::string> metaModels;    // items of common/data/vehicles.meta in dlc.rpf; none: no vehicles.meta
    bool metaFile = true;                   // write vehicles.meta even with no models
    bool contentXml = true;
    bool handlingMeta = true;
    std::vector<std::string> nestedFiles;   // files of x64/vehicles.rpf (such as "adder.yft")
    bool encrypted = false;                 // the NG encryption word
    bool compressed = false;                // vehicles.meta stored as raw deflate
};

// A vehicles.meta with one Item per model (modelName, gameName in upper case, handlingId).
std::string vehiclesMetaXml(const std::vector<std::string>& models);
// The dlc.rpf of a pack.
Bytes packRpf(const PackSpec& spec);
// Writes <folder>/dlc.rpf; returns the folder.
std::filesystem::path writePack(const std::filesystem::path& folder, const PackSpec& spec);

}  // namespace testsupport
