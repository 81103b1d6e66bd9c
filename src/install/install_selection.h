#pragma once
// The units of a classified mod chosen to install, merged into one record
// with at most one file per target.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "rpf/classify_result.h"

struct InstallSelection {
    std::string name;
    InstallType kind = InstallType::other;
    std::vector<ClassifiedFile> files;  // one per target, compared in lower case
    std::vector<std::string> packNames;
    std::vector<std::filesystem::path> packFolders;
    std::vector<std::string> skipped;
    std::string overridePackName;  // set by the replacement targets
};

// The units that are no one's alternative, ascending.
std::vector<std::size_t> collectGroupedUnits(const ClassifyResult& result);

// Merges the chosen units (indices beyond the units are ignored); the first
// file for a target wins.
InstallSelection makeInstallSelection(const ClassifyResult& result, const std::vector<std::size_t>& chosen,
                                      const std::string& name);
