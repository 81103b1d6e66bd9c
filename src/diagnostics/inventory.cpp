// The inventory of an installation: the game, the known tool and mod
// components, the plugin folders' DLLs, the ASI plugins, the scripts, the mods
// folder, the add-on packs and the installations of the install ledger.

#include <cerrno>

#include "diagnostics/diagnostic_engine.h"
#include "game/install_ledger.h"
#include "install/addon_packs.h"
#include "platform/fs.h"
#include "platform/folder_entries.h"
#include "platform/fd.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "platform/winerror.h"

namespace {

// The path `relative` names in the game folder, names matched without regard
// to case; empty when it does not exist or a link stands on the way.
std::filesystem::path resolveInGame(const std::filesystem::path& gameFolder, const std::string& relative) {
    // An empty name stands for the game folder itself and is returned unchecked; callers pass the
    // result on to ownTypeIs, which tests that it is there.
    if (relative.empty()) return gameFolder;
    platform::ResolveOptions options;
    options.allowNew = false;
    const auto res = platform::resolvePath(gameFolder, relative, options);
    return res.exists() ? res.path : std::filesystem::path();
}

// Looks at the entry itself without following links, so a link to a folder is not a folder here.
// An empty path gives false, which lets callers hand over the result of resolveInGame directly.
bool ownTypeIs(const std::filesystem::path& path, platform::FileType type) {
    platform::FileStatus st;
    return !path.empty() && platform::statPath(path, st, platform::Follow::no) == 0 && st.type == type;
}

}  // namespace

// Lists the files directly inside one folder whose extension matches, each with its version.
// `extension` must be lower case and include the dot, as only the file's side is lowered before
// comparing. A folder that is missing, is a link or cannot be opened gives an empty array, while a
// listing that breaks off halfway throws, so a partial list is not taken for a full one.
nlohmann::json DiagnosticEngine::inventoryFiles(InventoryContext& context, const std::string& subfolder,
                                                const std::string& extension) {
    nlohmann::json list = nlohmann::json::array();
    const std::filesystem::path folder = resolveInGame(context.gameFolder, subfolder);
    if (!ownTypeIs(folder, platform::FileType::folder)) return list;
    platform::UniqueFd fd;
    if (platform::openFolderNoFollow(platform::currentFolder, folder, fd)) return list;
    const int err = platform::forEachFolderEntry(fd.get(), [&](std::string_view entry, platform::FileType) {
        const std::string name(entry);
        const std::filesystem::path path = folder / platform::pathFromUtf8(name);
        // The type passed by the listing is ignored and the entry is looked up again, so a
        // subfolder named "x.dll" or a link stays out.
        if (!ownTypeIs(path, platform::FileType::file)) return;
        // "Menu.DLL" has the extension ".DLL", which becomes ".dll" and matches.
        if (platform::asciiLower(platform::utf8OfPath(path.extension())) != extension) return;
        // The JSON library refuses to serialise strings that are not valid UTF-8, hence the
        // display form for the name; the version is read through the path built from the unchanged
        // name.
        list.push_back({{"file", platform::toDisplayUtf8(name)}, {"version", getFileVersion(path)}});
    });
    // The error is kept in the context and also carried by the exception. takeInventory does not
    // catch it, so one failed listing ends the whole inventory.
    if (err != 0) {
        context.error = platform::errorFromErrno(err);
        throw std::filesystem::filesystem_error("listing a folder of the installation", folder, context.error);
    }
    return list;
}

nlohmann::json DiagnosticEngine::addonPacks(const std::filesystem::path& gameFolder) {
    nlohmann::json packs = nlohmann::json::array();
    std::vector<AddonPack> list;
    // The list is filled completely before the first pack is converted, so a failure here cannot
    // leave half of the packs in the array.
    try {
        list = installer::listAddonPacks(gameFolder);
    } catch (const std::exception&) {
        return packs;  // a folder that cannot be listed: the inventory goes on without packs
    }
    for (const AddonPack& pack : list) {
        nlohmann::json models = nlohmann::json::array();
        // Just the model names of the vehicles are kept. A pack without vehicles still gets
        // "models", as an empty array.
        for (const AddonVehicle& vehicle : pack.vehicles) models.push_back(platform::toDisplayUtf8(vehicle.modelName));
        packs.push_back({{"name", platform::toDisplayUtf8(pack.name)},
                         {"in_mods", pack.inModsFolder},
                         {"encrypted", pack.dlcRpfEncrypted},
                         {"models", std::move(models)}});
    }
    return packs;
}

// Collects everything into one JSON object. Absent things still have their keys, as false or an
// empty array, so readers can rely on the top-level keys whenever the call returns.
nlohmann::json DiagnosticEngine::takeInventory(const std::filesystem::path& gameFolder) {
    nlohmann::json inventory = nlohmann::json::object();

    const GameInfo game = detectGame(gameFolder);
    inventory["game"] = {{"found", game.found},
                         {"version", game.version},
                         {"build", game.build},
                         {"edition", game.enhanced ? "enhanced" : "legacy"}};

    // Each row pairs the JSON key with a path relative to the game folder. The keys are part of
    // the output, so renaming one changes what readers must look for; the case of the file names
    // does not matter, because resolveInGame ignores it.
    static const std::pair<const char*, const char*> kComponents[] = {
        {"scripthookv", "ScriptHookV.dll"},    {"asi_loader", "dinput8.dll"},
        {"rph", "RAGEPluginHook.exe"},         {"corvane", "plugins/Corvane.dll"},
        {"scripthookvdotnet", "ScriptHookVDotNet.asi"}, {"ragenativeui", "RAGENativeUI.dll"},
        {"openiv_asi", "OpenIV.asi"},          {"els", "ELS.asi"},
    };
    nlohmann::json components = nlohmann::json::object();
    for (const auto& [key, file] : kComponents) {
        // "version" is added just for a file that was found, so "present" has to be checked before
        // reading it.
        nlohmann::json item = {{"file", file}, {"present", false}};
        const std::filesystem::path path = resolveInGame(gameFolder, file);
        if (ownTypeIs(path, platform::FileType::file)) {
            item["present"] = true;
            item["version"] = getFileVersion(path);
        }
        components[key] = std::move(item);
    }
    inventory["components"] = std::move(components);

    InventoryContext context{gameFolder, {}};
    inventory["corvane_plugins"] = inventoryFiles(context, "plugins/Corvane", ".dll");
    // This covers the DLLs directly in "plugins", so plugins/Corvane.dll appears here as well as
    // among the components.
    inventory["rph_plugins"] = inventoryFiles(context, "plugins", ".dll");
    inventory["asi"] = inventoryFiles(context, "", ".asi");
    inventory["scripts"] = inventoryFiles(context, "scripts", ".dll");

    inventory["mods_folder"] = ownTypeIs(resolveInGame(gameFolder, "mods"), platform::FileType::folder);
    inventory["addon_packs"] = addonPacks(gameFolder);

    nlohmann::json installs = nlohmann::json::array();
    InstallLedger ledger(gameFolder);
    // A ledger that does not load leaves "installs" an empty array and the inventory still
    // succeeds. For each record the number of files is reported, not their names.
    if (ledger.load()) {
        for (const InstallLedger::Installation& record : ledger.installs) {
            installs.push_back({{"name", platform::toDisplayUtf8(record.name)},
                                {"type", installTypeKey(record.type)},
                                {"version", platform::toDisplayUtf8(record.version)},
                                {"installed", platform::toDisplayUtf8(record.installedAt)},
                                {"files", record.files.size()}});
        }
    }
    inventory["installs"] = std::move(installs);
    return inventory;
}
