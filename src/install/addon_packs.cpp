#include "install/addon_packs.h"

#include <fcntl.h>

#include <map>

#include "foundation/helpers.h"
#include "install/dlclist.h"
#include "install/folder_listing.h"
#include "platform/fd.h"
#include "platform/pathrules.h"
#include "rpf/rpf_reader.h"

namespace fs = std::filesystem;

namespace installer {

std::set<std::string> baseGamePackNames(const fs::path& gameDir) {
    std::set<std::string> names;
    for (const std::string& name : builtInDlcPackNames()) names.insert(toLower(name));
    const fs::path dlcpacks = gamePath(gameDir, "update/x64/dlcpacks");
    if (!isFolderFollowed(dlcpacks)) return names;
    // Each pack folder is opened by its own name in the held dlcpacks folder,
    // its dlc.rpf looked up (case as gamePath does) and opened in the pack folder.
    const platform::UniqueFd parent(::open(dlcpacks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!parent) return names;
    platform::ResolveOptions options;
    options.refuseLinks = false;
    options.allowNew = true;
    for (const std::string& name : listSubfolderNames(dlcpacks)) {
        const fs::path folder = dlcpacks / name;
        const platform::UniqueFd pack(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
        if (!pack) continue;
        const platform::Resolution dlc = platform::resolveAt(pack.get(), folder, "dlc.rpf", options, nullptr);
        if (!dlc.exists()) continue;
        RpfReader reader;
        if (reader.openAt(pack.get(), dlc.names.front(), dlc.path) && reader.isEncrypted()) names.insert(toLower(name));
    }
    return names;
}

std::vector<AddonPack> effectiveAddonPacks(const fs::path& gameDir, const std::set<std::string>& baseGamePacks,
                                           std::vector<std::string>* foundTwice) {
    std::map<std::string, AddonPack> byKey;
    const auto scanPacksIn = [&](const fs::path& folder, bool mods) {
        if (!isFolderFollowed(folder)) return;
        // Held open, so that each pack folder is opened by its own name only.
        const platform::UniqueFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
        for (const std::string& name : listSubfolderNames(folder)) {
            const fs::path entry = folder / name;
            const std::string key = toLower(name);
            if (baseGamePacks.count(key) != 0) continue;
            AddonPack pack = VehicleManager::inspectPack(entry, parent ? parent.get() : AT_FDCWD);
            if (mods && foundTwice && byKey.count(key) != 0) foundTwice->push_back(name);
            pack.inModsFolder = mods;
            byKey[key] = std::move(pack);
        }
    };
    scanPacksIn(gamePath(gameDir, "update/x64/dlcpacks"), false);
    scanPacksIn(gamePath(gameDir, "mods/update/x64/dlcpacks"), true);
    std::vector<AddonPack> result;
    result.reserve(byKey.size());
    for (auto& [key, pack] : byKey) result.push_back(std::move(pack));
    return result;
}

std::vector<AddonPack> listAddonPacks(const fs::path& gameDir) {
    return effectiveAddonPacks(gameDir, baseGamePackNames(gameDir), nullptr);
}

}  // namespace installer
