#include "install/conflict_checker.h"

#include <map>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "install/dlclist.h"
#include "install/folder_listing.h"
#include "rpf/rpf_reader.h"

namespace fs = std::filesystem;

std::set<std::string> ConflictChecker::baseGamePackNames() const {
    std::set<std::string> names;
    for (const std::string& name : builtInDlcPackNames()) names.insert(toLower(name));
    const fs::path dlcpacks = gamePath(gameDir, "update/x64/dlcpacks");
    if (!installer::isFolderFollowed(dlcpacks)) return names;
    for (const std::string& name : installer::listFolderNames(dlcpacks)) {
        const fs::path folder = dlcpacks / name;
        if (!installer::isFolderFollowed(folder)) continue;
        RpfReader reader;
        if (reader.open(gamePath(folder, "dlc.rpf")) && reader.isEncrypted()) names.insert(toLower(name));
    }
    return names;
}

std::vector<AddonPack> ConflictChecker::checkPackLocations(const std::set<std::string>& baseGamePacks,
                                                           std::vector<Finding>& findings) const {
    std::map<std::string, AddonPack> byKey;
    std::vector<std::string> foundTwice;
    const auto scanPacksIn = [&](const fs::path& folder, bool mods) {
        if (!installer::isFolderFollowed(folder)) return;
        for (const std::string& name : installer::listFolderNames(folder)) {
            const fs::path entry = folder / name;
            if (!installer::isFolderFollowed(entry)) continue;
            const std::string key = toLower(name);
            if (baseGamePacks.count(key) != 0) continue;
            AddonPack pack = VehicleManager::inspectPack(entry);
            if (mods && byKey.count(key) != 0) foundTwice.push_back(name);
            pack.inModsFolder = mods;
            byKey[key] = std::move(pack);
        }
    };
    scanPacksIn(gamePath(gameDir, "update/x64/dlcpacks"), false);
    scanPacksIn(gamePath(gameDir, "mods/update/x64/dlcpacks"), true);
    if (!foundTwice.empty())
        findings.push_back(makeFinding(1, translateWide("Vehicles"), translateWide("Addon packs exist in both the game folder and the mods folder"),
                                       translateWide("the mods version is used: ") + formatNameList(foundTwice, 6)));
    std::vector<AddonPack> result;
    result.reserve(byKey.size());
    for (auto& [key, pack] : byKey) result.push_back(std::move(pack));
    return result;
}

std::vector<AddonPack> ConflictChecker::listAddonPacks() const {
    std::vector<Finding> dropped;
    return checkPackLocations(baseGamePackNames(), dropped);
}

std::wstring toWideDecimal(std::uint64_t value) { return std::to_wstring(value); }

std::wstring formatNameList(const std::vector<std::string>& names, std::size_t limit) {
    std::wstring out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == limit) {
            out += L", \u2026 (+" + toWideDecimal(names.size() - limit) + L")";
            break;
        }
        if (i != 0) out += L", ";
        out += wideFromUtf8(names[i]);
    }
    return out;
}
