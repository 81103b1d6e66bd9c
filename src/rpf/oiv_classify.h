#pragma once
// Classification of a loaded OpenIV package for the mod installer.
//
// A package that does no more than add one add-on vehicle pack (a "dlc.rpf"
// and possibly more files directly in one folder under
// "update/x64/dlcpacks/", plus the pack's line in "common/data/dlclist.xml"
// inside "update/update.rpf") becomes one ordinary install unit, installed by
// the program's own installer with a ledger record. Any other package becomes
// a classification with no unit, every instruction listed as skipped and a
// message that says why; hasInstallableContent tells whether a write plan for
// it is worth making.
//
// Nothing here fails; only the status of the package's files is read.
#include <filesystem>
#include <string>

#include "rpf/classify_result.h"
#include "rpf/oiv_package.h"

namespace oiv {

// One unit for a single add-on vehicle pack; otherwise no unit, the skipped
// instructions and the message. `contentFolder` is the unpacked package's
// "content"; `intoModsFolder` puts packs under "mods/".
ClassifyResult classifyPackage(const Package& package, const std::filesystem::path& contentFolder,
                               bool intoModsFolder);

// True with `unit` filled when the package is exactly one add-on vehicle pack;
// false with the translated `reason` otherwise.
bool asAddonVehiclePack(const Package& package, const std::filesystem::path& contentFolder, bool intoModsFolder,
                        InstallUnit& unit, std::string& reason);

// Some instruction other than a defragmentation lies in an archive, or is a
// loose delete or a loose text edit.
bool hasInstallableContent(const Package& package);

}  // namespace oiv
