/*
 * Works out which units of a classified mod stand outside its groups, and flattens chosen units
 * into one selection record.
 */
#include "install/install_selection.h"

#include <set>

#include "foundation/helpers.h"
#include "install/classifier.h"

std::vector<std::size_t> collectGroupedUnits(const ClassifyResult& result) {
    std::set<std::size_t> grouped;
    for (const auto& g : result.groups) grouped.insert(g.begin(), g.end());
    std::vector<std::size_t> out;
    // With four units and one group of 1 and 2, the result is 0 and 3.
    for (std::size_t i = 0; i < result.units.size(); ++i)
        if (!grouped.count(i)) out.push_back(i);
    return out;
}

InstallSelection makeInstallSelection(const ClassifyResult& result, const std::vector<std::size_t>& chosen,
                                      const std::string& name) {
    InstallSelection sel;
    sel.name = name;
    sel.skipped = result.skipped;
    std::set<std::string> seen;
    for (const std::size_t index : chosen) {
        if (index >= result.units.size()) continue;
        const InstallUnit& unit = result.units[index];
        // The order of chosen settles clashes: for targets A/x and a/X, the earlier unit's file
        // stays.
        for (const ClassifiedFile& f : unit.files)
            if (seen.insert(toLower(f.target)).second) sel.files.push_back(f);
        if (unit.kind == InstallType::addonVehicle) {
            sel.packNames.push_back(unit.packName);
            sel.packFolders.push_back(unit.packFolder);
        }
    }
    // Taken after the merge, so files dropped as duplicates have no say.
    sel.kind = classifier::dominantKind(sel.files);
    return sel;
}
