/*
 * Works out, for a selection's replacement files, which dlc.rpf each one goes into and under which
 * inner path. An index of the installed packs is searched twice per file, first for the same file
 * name and then for the file's base model; what neither search finds is gathered in one override
 * pack. The install ledger tells who owns an archive, which also decides whether an override name
 * can be used again. Nothing is written to the game folder here: the results land in the selection
 * and in the returned summary.
 */
#include "install/vehicle_targets.h"

#include "foundation/helpers.h"
#include "game/install_ledger.h"
#include "install/classifier.h"
#include "install/pack_index.h"
#include "install/vehicle_manager.h"
#include "platform/fs.h"

namespace installer {
namespace {

constexpr std::size_t kMaxOverrideName = 24;

// Cutting can leave an underscore at the end, which would double up with a "_2" suffix, so
// trailing ones go too. "vintrel_my_big_car_pack_v2" at limit 24 is cut after "pack_" and becomes
// "vintrel_my_big_car_pack", 23 characters.
std::string cutName(std::string name, std::size_t limit) {
    if (name.size() > limit) name.resize(limit);
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

}  // namespace

// Built on the first call and shared by reference afterwards. Lookups are exact, so names have to
// be in lower case. The set only sorts models in the summary; it has no say in where a file goes.
const std::set<std::string>& originalVehicleModels() {
    static const std::set<std::string> models{
        "police",     "police2",     "police3",     "police4",      "police5",     "policeb",    "policet",
        "policeold1", "policeold2",  "sheriff",     "sheriff2",     "fbi",         "fbi2",       "pranger",
        "riot",       "riot2",       "ambulance",   "firetruk",     "lguard",      "polmav",     "predator",
        "pbus",       "taxi",        "towtruck",    "towtruck2",    "trash",       "trash2",     "bus",
        "coach",      "airbus",      "rentalbus",   "tourbus",      "stockade",    "buzzard",    "buzzard2",
        "annihilator", "maverick",   "frogger",     "swift",        "barracks",    "barracks2",  "crusader",
        "insurgent",  "insurgent2",  "rhino",       "flatbed",      "utillitruck", "utillitruck2", "utillitruck3",
        "boxville",   "boxville2",   "pony",        "speedo",       "burrito",     "burrito3",   "rumpo",
        "emperor",    "stanier",     "buffalo",     "buffalo2",     "granger",     "baller",     "cavalcade",
        "fq2",        "landstalker", "oracle",      "washington",   "sandking",    "bison",      "sadler",
        "dubsta",     "fugitive",    "schafter2",   "dilettante",   "dilettante2", "seashark2",  "dinghy",
        "tornado",    "premier",     "asea",        "intruder",     "bobcatxl",    "mule",       "benson"};
    return models;
}

bool hasModsFolder(const std::filesystem::path& gameDir) {
    platform::FileStatus st;
    return platform::statPath(gamePath(gameDir, "mods"), st) == 0 && st.isFolder();
}

std::string packTargetPrefix(const std::filesystem::path& gameDir) {
    return std::string(hasModsFolder(gameDir) ? "mods/" : "") + "update/x64/dlcpacks/";
}

std::string overridePackNameFor(const std::filesystem::path& gameDir, const std::string& selectionName) {
    const std::string base = "vintrel_" + classifier::sanitisePackName(selectionName);
    const std::string first = cutName(base, kMaxOverrideName);
    const std::string prefix = packTargetPrefix(gameDir);
    InstallLedger ledger(gameDir);
    ledger.load();
    // A name can be used when its dlc.rpf does not exist yet, or when the ledger gives that
    // archive to an installation of exactly this selection name. Installing the same selection
    // again therefore reuses its pack instead of moving on to "_2".
    auto usable = [&](const std::string& name) {
        const std::string rel = prefix + name + "/dlc.rpf";
        if (!existsAny(gamePath(gameDir, rel))) return true;
        const InstallLedger::Installation* owner = ledger.ownerOf(rel);
        return owner != nullptr && owner->name == selectionName;
    };
    if (usable(first)) return first;
    for (int i = 2; i < 10000; ++i) {
        const std::string suffix = "_" + std::to_string(i);
        // The base is shortened by the suffix's length before the suffix is added: for "_2" it is
        // cut to 22 characters, so the whole name stays within 24.
        const std::string name = cutName(base, kMaxOverrideName - suffix.size()) + suffix;
        if (usable(name)) return name;
    }
    return first;
}

VehicleTargets vehicleReplacementTargets(InstallSelection& selection, const std::filesystem::path& gameDir,
                                         const std::vector<AddonPack>* packs) {
    VehicleTargets result;
    // Cleared before the early return below, so that a name from an earlier plan does not survive
    // when no replacement file is left.
    selection.overridePackName.clear();
    bool any = false;
    for (const ClassifiedFile& f : selection.files) any |= !f.modelName.empty();
    if (!any) return result;
    const std::vector<PackFiles> index = packs ? indexInstalledPacks(gameDir, *packs) : indexInstalledPacks(gameDir);
    InstallLedger ledger(gameDir);
    ledger.load();
    // Chosen once before the loop, so that all files without a base pack end up in the same
    // override pack.
    const std::string overrideName = overridePackNameFor(gameDir, selection.name);
    const std::string overrideLower = toLower(overrideName);
    const std::string prefix = packTargetPrefix(gameDir);
    for (ClassifiedFile& f : selection.files) {
        if (f.modelName.empty()) continue;
        const std::string key = toLower(f.source.filename().string());
        // The loop starts from empty results because a selection can be planned again. The target
        // is not cleared, since both outcomes below assign it.
        f.archivePath.clear();
        f.pathInArchive.clear();
        f.targetExists = false;
        f.owner.clear();
        const PackFiles* pack = nullptr;
        for (const PackFiles& p : index) {
            // The selection's own override pack is no base pack. Without this skip, a repeated
            // install would find its own files there and report that pack under basePacks.
            if (toLower(p.name) == overrideLower) continue;
            const auto it = p.files.find(key);
            if (it != p.files.end()) {
                pack = &p;
                f.pathInArchive = it->second;
                f.targetExists = true;
                break;
            }
        }
        // Runs only after every pack was searched for the exact file, so an exact match in a later
        // pack beats a base model in an earlier one.
        if (pack == nullptr) {
            for (const PackFiles& p : index) {
                if (toLower(p.name) == overrideLower) continue;
                auto it = p.files.find(f.modelName + ".yft");
                if (it == p.files.end()) it = p.files.find(f.modelName + ".ytd");
                if (it == p.files.end()) continue;
                pack = &p;
                const std::size_t slash = it->second.rfind('/');
                // The new file is put beside its base model: with the model at
                // "x64/vehicles.rpf/police.yft", the key "police+hi.ytd" becomes
                // "x64/vehicles.rpf/police+hi.ytd". A model at the archive's root gives the key
                // alone. targetExists stays false, as the file is added and not replaced.
                f.pathInArchive = (slash == std::string::npos ? std::string() : it->second.substr(0, slash + 1)) + key;
                break;
            }
        }
        // Here archivePath and owner stay empty; a filled overridePackName tells the caller that
        // the override pack is needed.
        if (pack == nullptr) {
            selection.overridePackName = overrideName;
            f.pathInArchive = "x64/vehicles.rpf/" + key;
            f.target = prefix + overrideName + "/dlc.rpf/" + f.pathInArchive;
            if (originalVehicleModels().count(f.modelName))
                result.originalModels.insert(f.modelName);
            else
                result.unknownModels.insert(f.modelName);
            continue;
        }
        f.archivePath = pack->dlcRpf;
        f.target = f.archivePath + "/" + f.pathInArchive;
        if (const InstallLedger::Installation* owner = ledger.ownerOf(f.archivePath)) f.owner = owner->name;
        result.basePacks[pack->name].insert(f.modelName);
    }
    return result;
}

}  // namespace installer
