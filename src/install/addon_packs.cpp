#include "install/addon_packs.h"

#include <map>

#include "foundation/helpers.h"
#include "install/dlclist.h"
#include "install/folder_listing.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "rpf/rpf_reader.h"

namespace fs = std::filesystem;

namespace installer {

std::set<std::string> baseGamePackNames(const fs::path& gameDir) {
    std::set<std::string> names;
    for (const std::string& name : builtInDlcPackNames()) names.insert(toLower(name));
    const fs::path dlcpacks = gamePath(gameDir, "update/x64/dlcpacks");
    // Held open (links followed; anything but a folder fails): listed through
    // it, each pack folder opened by its own name in it, its dlc.rpf looked up
    // (case as gamePath does) and opened in the pack folder.
    constexpr platform::Open kFolder = platform::Open::read | platform::Open::folder | platform::Open::nonBlocking;
    int err = 0;
    const platform::UniqueFd parent = platform::openPath(dlcpacks, kFolder, err);
    if (!parent) return names;
    platform::ResolveOptions options;
    options.refuseLinks = false;
    options.allowNew = true;
    for (const std::string& name : listSubfolderNamesAt(parent.get(), dlcpacks)) {
        // A name the set holds already (one of the game's own) is not looked at.
        std::string key = toLower(name);
        if (names.count(key) != 0) continue;
        const fs::path folder = dlcpacks / platform::pathFromUtf8(name);
        const platform::UniqueFd pack = platform::openAt(parent.get(), name, kFolder, err);
        if (!pack) continue;
        // The exact name is what the lookup takes first; only where it does
        // not open is the folder searched for it in another case (and a name
        // that is there but does not open is opened once more, to no avail).
        RpfReader reader;
        bool opened = reader.openAt(pack.get(), "dlc.rpf", folder / "dlc.rpf");
        if (!opened) {
            const platform::Resolution dlc = platform::resolveAt(pack.get(), folder, "dlc.rpf", options, nullptr);
            if (!dlc.exists()) continue;
            opened = reader.openAt(pack.get(), dlc.names.front(), dlc.path);
        }
        if (opened && reader.isEncrypted()) names.insert(std::move(key));
    }
    return names;
}

std::vector<AddonPack> effectiveAddonPacks(const fs::path& gameDir, const std::set<std::string>& baseGamePacks,
                                           std::vector<std::string>* foundTwice) {
    std::map<std::string, AddonPack> byKey;
    const auto scanPacksIn = [&](const fs::path& folder, bool mods) {
        // Held open (links followed; anything but a folder fails): listed
        // through it, and each pack folder opened by its own name in it.
        int err = 0;
        const platform::UniqueFd parent = platform::openPath(
            folder, platform::Open::read | platform::Open::folder | platform::Open::nonBlocking, err);
        if (!parent) return;
        for (const std::string& name : listSubfolderNamesAt(parent.get(), folder)) {
            const std::string key = toLower(name);
            if (baseGamePacks.count(key) != 0) continue;
            AddonPack pack = VehicleManager::inspectPack(folder / platform::pathFromUtf8(name), parent.get());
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
