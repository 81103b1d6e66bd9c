/*
 * Judges an installation against the game folder before it runs and turns what it finds into
 * Finding rows. plan lists the installed packs, works out where vehicle replacement files go, then
 * walks the selected files for existing targets and their owners, and goes on to plugin
 * references, new packs, dlclist.xml and required loaders. The selection is updated on the way as
 * well as read. FolderAfterInstall answers whether a name will be present once the package is in,
 * and both plan and checkOpenIvPrerequisites hand it to openIvPrerequisites for the mods folder
 * rules.
 */
#include "install/plan.h"

#include <map>
#include <set>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "game/dotnet_refs.h"
#include "game/install_ledger.h"
#include "install/classifier.h"
#include "install/addon_packs.h"
#include "install/dlclist.h"
#include "install/mod_site.h"
#include "install/pack_index.h"
#include "install/vehicle_manager.h"
#include "install/vehicle_targets.h"

namespace installer {
namespace {

std::wstring w(const std::string& utf8) { return wideFromUtf8(utf8); }
std::wstring tr(const char* id) { return translateWide(id); }

// The set gives sorted names without duplicates, so the text comes out the same on every run:
// {"b", "a"} becomes "a, b", and an empty set an empty text.
std::wstring joinWide(const std::set<std::string>& names) {
    std::wstring out;
    for (const auto& n : names) out += (out.empty() ? L"" : L", ") + w(n);
    return out;
}

// The status of <game>/<name> is known and is anything but not-found.
bool existsIn(const std::filesystem::path& gameDir, std::string_view name) {
    return existsAny(gamePath(gameDir, name));
}

// The folder as it will be after the install: a name counts as present when it
// is there now or when one of the package's files goes there.
class FolderAfterInstall {
public:
    FolderAfterInstall(const std::filesystem::path& gameDir, const std::vector<ClassifiedFile>& files)
        : gameDir_(gameDir) {
        // Files with a model name are left out, because replacement models end up inside a pack's
        // archive and not as loose files under their target. Names are stored in lower case to
        // match the lookup in has.
        for (const ClassifiedFile& f : files)
            if (f.modelName.empty()) added_.insert(toLower(f.target));
    }
    // Looks in the package's own targets first, ignoring case, and asks the disk only when the
    // name is not among them. The name must use the same separators as the targets, as in
    // "plugins/Corvane.dll".
    bool has(std::string_view name) const {
        return added_.count(toLower(std::string(name))) != 0 || existsIn(gameDir_, name);
    }
    bool hasModsFolder() const {
        // The namespace is spelled out because the member of the same name would otherwise hide
        // the free function.
        if (installer::hasModsFolder(gameDir_)) return true;
        // With no mods folder on disk, one target below it is enough, since installing
        // "mods/update/x.rpf" creates the folder too.
        for (const std::string& t : added_)
            if (t.rfind("mods/", 0) == 0) return true;
        return false;
    }

private:
    // Held by reference, so the path handed to the constructor has to outlive this object.
    const std::filesystem::path& gameDir_;
    std::set<std::string> added_;
};

// The checks are independent of each other, so an untouched game folder gets a finding for each
// missing piece. The answers come from `after`, which lets the same code judge both the present
// folder and the folder after an install.
std::vector<Finding> openIvPrerequisites(const FolderAfterInstall& after) {
    std::vector<Finding> out;
    const std::wstring area = tr("Prerequisite");
    if (!after.has("OpenIV.asi"))
        out.push_back(makeFinding(2, area, tr("OpenIV.asi is missing"),
                                  tr("The game only loads the mods folder and unencrypted (OPEN) archives when "
                                     "OpenIV.asi is installed.")));
    if (!after.has("dinput8.dll"))
        out.push_back(makeFinding(2, area, tr("ASI loader is missing"),
                                  tr("OpenIV.asi is an ASI plugin and is only loaded when dinput8.dll (the ASI loader) "
                                     "is in the game folder. Without it the game ignores the mods folder and the "
                                     "changed archives.")));
    if (!after.hasModsFolder())
        out.push_back(makeFinding(1, area, tr("The mods folder is missing"),
                                  tr("Changed archives should be placed in the mods folder so that the game's original "
                                     "files stay untouched.")));
    return out;
}

std::string versionText(const AssemblyVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
           std::to_string(v.revision);
}

}  // namespace

std::vector<Finding> checkOpenIvPrerequisites(const std::filesystem::path& gameDir) {
    // With no package files the added set is empty, so the answer describes the folder as it is
    // now.
    return openIvPrerequisites(FolderAfterInstall(gameDir, {}));
}

// Findings are returned in the order of the checks, and no finding ends the plan early, so the
// user sees all problems at once. `info` may be null; it only supplies a link for the text about
// unknown base models.
std::vector<Finding> plan(InstallSelection& sel, const std::filesystem::path& gameDir, const ModInfo* info) {
    std::vector<Finding> out;
    // A missing game is reported but the remaining checks still run against the chosen folder.
    if (!existsIn(gameDir, "GTA5.exe"))
        out.push_back(makeFinding(3, tr("Game"), tr("GTA V was not found in the selected folder"), w(gameDir.string())));
    InstallLedger ledger(gameDir);
    ledger.load();

    // The installed packs are listed once for the whole plan.
    const std::vector<AddonPack> installed = installer::listAddonPacks(gameDir);
    // Stays ahead of the code below that reads the override pack's name and the model files'
    // targetExists and owner, because those are used there as they stand.
    const VehicleTargets targets = vehicleReplacementTargets(sel, gameDir, &installed);
    for (const auto& [pack, models] : targets.basePacks)
        out.push_back(makeFinding(0, L"Skin", tr("Base model found in the pack '") + w(pack) + L"'",
                                  joinWide(models) +
                                      tr(" - the files are replaced inside the pack's dlc.rpf (the whole archive is "
                                         "backed up).")));
    if (!targets.originalModels.empty())
        out.push_back(makeFinding(1, L"Skin", tr("Original vehicle: ") + joinWide(targets.originalModels),
                                  tr("Rockstar's archives are encrypted and cannot be changed. The files go into a "
                                     "separate pack ('") +
                                      w(sel.overridePackName) +
                                      tr("') that is loaded last and overrides the original.")));
    if (!targets.unknownModels.empty()) {
        std::wstring detail =
            tr("The model is not in any installed addon pack and is not a known original vehicle. ");
        // A link from the mod's description is preferred, and only the first one is used. Without
        // one the text offers a search for the first unknown model in sorted order; begin() is
        // valid there because the set was just found not to be empty.
        if (info != nullptr && !info->relatedLinks.empty()) {
            detail += tr("The description links to ") + w(info->relatedLinks.front()) +
                      tr(" - install the base vehicle first and then fetch the skin again (double-click to open the "
                         "link). ");
        } else {
            detail += tr("Search for the base vehicle: ") +
                      w(std::string("https://www.") + modSiteHost + "/search/" + *targets.unknownModels.begin()) +
                      tr(" (double-click to open). ");
        }
        detail += tr("If you install anyway the files go into the override pack '") + w(sel.overridePackName) + L"'.";
        out.push_back(makeFinding(2, L"Skin", tr("Base model not found: ") + joinWide(targets.unknownModels), detail));
    }

    std::size_t existing = 0;
    std::set<std::string> owners;
    // Counts the targets that would be overwritten and collects their owners. It runs over
    // references because it writes the result back into the selection.
    for (ClassifiedFile& f : sel.files) {
        // A model file's target lies in a pack, so a look at the game folder would say nothing
        // about it. Its targetExists and owner are taken over unchanged and only counted.
        if (!f.modelName.empty()) {
            if (f.targetExists) {
                ++existing;
                if (!f.owner.empty()) owners.insert(f.owner);
            }
            continue;
        }
        f.targetExists = existsIn(gameDir, f.target);
        // Cleared before the early continue, so that planning the same selection again leaves no
        // owner from an earlier run on a file whose target has since gone.
        f.owner.clear();
        if (!f.targetExists) continue;
        ++existing;
        // The ledger is asked with the generic relative form of the target. An existing file
        // without a recorded owner still counts as overwritten but adds no name to the list.
        if (const auto* owner = ledger.ownerOf(genericRelativePath(f.target))) {
            f.owner = owner->name;
            owners.insert(f.owner);
        }
    }
    if (existing > 0) {
        std::wstring detail = std::to_wstring(existing) +
                              tr(" file(s) already exist and will be overwritten (a backup is kept and restored on "
                                 "uninstall).");
        if (!owners.empty()) detail += tr(" Owned by: ") + joinWide(owners);
        out.push_back(makeFinding(2, tr("Files"), tr("Existing files will be overwritten"), detail));
    }

    // Each source folder of the package is kept once, in the order first met. The reference check
    // gets them along with the game folder, so that it can take the package's own files into
    // account.
    std::vector<std::filesystem::path> folders;
    for (const ClassifiedFile& f : sel.files) {
        if (!f.modelName.empty()) continue;
        const auto parent = f.source.parent_path();
        if (std::find(folders.begin(), folders.end(), parent) == folders.end()) folders.push_back(parent);
    }
    std::vector<std::string> lines;
    for (const ClassifiedFile& f : sel.files) {
        // Only loose .dll files are checked, whatever the case of their extension; model files
        // never are.
        if (!f.modelName.empty() || toLower(std::filesystem::path(f.target).extension().string()) != ".dll") continue;
        for (const ReferenceProblem& p : checkPluginReferences(gameDir, f.source, folders)) {
            std::string line = f.target + " -> " + p.reference + " " + versionText(p.wanted);
            if (p.kind == 1) line += " (" + p.foundFile + " " + versionText(p.found) + ")";
            lines.push_back(std::move(line));
        }
    }
    if (!lines.empty()) {
        std::string detail;
        // Shows at most eight references to keep the row readable. With ten problems the text
        // holds the first eight and ends in ", ...", and with exactly eight it has no such ending.
        for (std::size_t i = 0; i < lines.size() && i < 8; ++i) detail += (i ? ", " : "") + lines[i];
        if (lines.size() > 8) detail += ", ...";
        out.push_back(makeFinding(2, L"Plugins", tr("The package's plugins may need files that are missing or too old"),
                                  w(detail) + tr(". Install them too, or the plugin may not load.")));
    }

    if (!sel.packNames.empty()) {
        // Maps each installed model to its pack by lower-case name. When two installed packs share
        // a model, the one listed later wins, so a clash names that pack.
        std::map<std::string, std::string> modelToPack;
        for (const AddonPack& p : installed)
            for (const AddonVehicle& v : p.vehicles) modelToPack[toLower(v.modelName)] = p.name;
        for (std::size_t i = 0; i < sel.packNames.size(); ++i) {
            const std::string& name = sel.packNames[i];
            const std::string lower = toLower(name);
            // Pack names are compared without regard to case, since "MyCar" and "mycar" are the
            // same folder on Windows.
            for (const AddonPack& p : installed)
                if (toLower(p.name) == lower)
                    out.push_back(makeFinding(2, tr("Vehicles"), tr("The pack '") + w(name) + tr("' already exists"),
                                              tr("The existing pack is replaced (a backup is kept).")));
            // packFolders runs parallel to packNames but may be shorter. A pack without a folder
            // is not inspected, so it adds no model rows and no encryption row.
            const std::filesystem::path folder = i < sel.packFolders.size() ? sel.packFolders[i] : std::filesystem::path();
            std::vector<std::string> models;
            bool encrypted = false;
            if (!folder.empty()) {
                const AddonPack pack = VehicleManager::inspectPack(folder);
                encrypted = pack.dlcRpfEncrypted;
                for (const AddonVehicle& v : pack.vehicles) models.push_back(v.modelName);
            }
            // An encrypted dlc.rpf is reported because a lack of clashes then proves nothing.
            if (encrypted)
                out.push_back(makeFinding(1, tr("Vehicles"), tr("dlc.rpf is encrypted"),
                                          tr("The model names cannot be checked against installed vehicles.")));
            std::string joined;
            for (const std::string& model : models) {
                joined += (joined.empty() ? "" : ", ") + model;
                const auto it = modelToPack.find(toLower(model));
                // A model already in the pack of the same name is no clash, because that pack is
                // about to be replaced. For a new pack "cars2", a model held by "cars1" is
                // reported and one held by "Cars2" is not.
                if (it != modelToPack.end() && toLower(it->second) != lower)
                    out.push_back(makeFinding(3, tr("Vehicles"), tr("Model name '") + w(model) + tr("' already exists"),
                                              tr("The pack '") + w(it->second) +
                                                  tr("' has the same model. Only one of them will be loaded.")));
            }
            if (!joined.empty()) out.push_back(makeFinding(1, tr("Vehicles"), tr("Models in ") + w(name), w(joined)));
        }
    }

    // Both a new pack and the override pack have to be listed in dlclist.xml to be loaded, so
    // either one brings in this check.
    if (!sel.packNames.empty() || !sel.overridePackName.empty()) {
        DlcList list;
        // When the list cannot be read, the advice depends on the mods folder: with one, the
        // archive inside it is at fault; without one, the user has to set up the folder first.
        if (!VehicleManager::readDlcList(gameDir, list)) {
            out.push_back(makeFinding(
                2, L"dlclist", tr("dlclist.xml could not be read"),
                hasModsFolder(gameDir)
                    ? tr("mods/update/update.rpf is missing or encrypted. You will have to add the pack to dlclist.xml "
                         "with OpenIV.")
                    : tr("There is no mods folder. Custom packs require OpenIV's mods folder with an edited "
                         "update.rpf.")));
        } else if (!list.fromArchive) {
            // A list that did not come out of an archive needs no archive to be rewritten, so no
            // further detail is given.
            out.push_back(makeFinding(0, L"dlclist", tr("dlclist.xml is updated automatically"), L""));
        } else if (list.isModsUpdateRpf(gameDir)) {
            out.push_back(makeFinding(0, L"dlclist", tr("dlclist.xml is updated automatically"),
                                      tr("The line is written into mods/update/update.rpf.")));
        } else {
            // The list came from an archive other than the one in the mods folder. The game's own
            // update.rpf is not edited, so this step is left to the user.
            out.push_back(makeFinding(1, L"dlclist", tr("dlclist.xml must be updated manually"),
                                      tr("The file is inside the game's update.rpf. After the installation you are "
                                         "shown the line to add with OpenIV.")));
        }
    }

    bool anyModel = false;
    std::set<InstallType> kinds;
    for (const ClassifiedFile& f : sel.files) {
        // Gathers over all files, so one model file is enough to require the mods folder setup.
        // The kinds are collected in the same pass for the loader checks below.
        anyModel |= !f.modelName.empty();
        kinds.insert(f.kind);
    }
    // Prerequisites are judged on the folder as the install leaves it, so a
    // package that brings its own loader is not warned about it.
    const FolderAfterInstall after(gameDir, sel.files);
    // Replacement models always call for these checks. New packs alone do so only when the mods
    // folder is there now, because this condition asks the present folder and not `after`.
    if (anyModel || (!sel.packNames.empty() && hasModsFolder(gameDir)))
        for (Finding& f : openIvPrerequisites(after)) out.push_back(std::move(f));

    const std::wstring pre = tr("Prerequisite");
    // Tells whether the package holds a file of the kind, while after.has asks about files in the
    // folder. A rule below fires only when the kind is present and its loader is not.
    auto has = [&](InstallType k) { return kinds.count(k) != 0; };
    if (has(InstallType::corvanePlugin) && !after.has("plugins/Corvane.dll"))
        out.push_back(makeFinding(2, pre, tr("Corvane is not installed"), tr("The plugin is not loaded without Corvane.")));
    // Corvane plugins need RAGE Plugin Hook as well, so a package with one can get this row in
    // addition to the Corvane row above.
    if ((has(InstallType::corvanePlugin) || has(InstallType::ragePlugin)) && !after.has("RAGEPluginHook.exe"))
        out.push_back(makeFinding(2, pre, tr("RAGE Plugin Hook is missing"), L""));
    if (has(InstallType::script) && !after.has("ScriptHookVDotNet.asi"))
        out.push_back(makeFinding(2, pre, tr("ScriptHookVDotNet is missing"),
                                  tr("Scripts in scripts/ are not loaded without ScriptHookVDotNet.")));
    // Both files are needed, and one row covers either of them missing.
    if (has(InstallType::asi) && (!after.has("dinput8.dll") || !after.has("ScriptHookV.dll")))
        out.push_back(makeFinding(2, pre, tr("ScriptHookV/ASI loader is missing"),
                                  tr(".asi files are only loaded with dinput8.dll (included with ScriptHookV).")));
    if (has(InstallType::elsConfig) && !after.has("ELS.asi"))
        out.push_back(makeFinding(1, pre, tr("ELS is not installed"),
                                  tr("The ELS configuration is only used if ELS.asi exists.")));

    if (!sel.skipped.empty())
        out.push_back(makeFinding(1, tr("Files"), std::to_wstring(sel.skipped.size()) + tr(" file(s) are skipped"),
                                  tr("See the \"Skipped\" list below.")));
    return out;
}

}  // namespace installer
