/*
 * Works out from an unpacked mod folder which files can be installed and where, without copying
 * anything. The files are gathered in sorted order, then passes look for dlc.rpf packs, trees laid
 * out like the game folder, loose plugins, vehicle models and textures, and finally the rest. A
 * file belongs to the first pass that claims it, so the order of the passes decides the result.
 * Leftovers are listed with a reason, except documentation, which is dropped silently. Last, units
 * that would write the same target are grouped as variants of each other.
 */
#include "install/classifier.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <numeric>
#include <set>

#include "foundation/fileops.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "install/vehicle_manager.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "rpf/rpf_reader.h"
#include "rpf/xml_document.h"

namespace classifier {
namespace {

// Larger files are not searched: fileContains answers false for them, so a DLL above this size can
// be recognised by its name only.
constexpr std::uint64_t kMaxContentTest = 67108864;  // 64 MiB

using Words = std::set<std::string, std::less<>>;

// The parent of a folder with one of these names is taken as a game folder root. Like the other
// word lists it is in lower case and must be asked with lower-cased text.
const Words& gameRootFolders() {
    static const Words w{"plugins", "corvane", "scripts", "els"};
    return w;
}
// File types that may lie directly in the game folder root; gameRootUnit skips other files there,
// documentation aside.
const Words& gameRootFileTypes() {
    static const Words w{".asi", ".ini", ".dll", ".xml", ".json", ".cfg"};
    return w;
}
// Content below these top folders is reported as needing manual editing, not installed. They are
// also barred as companion folder names in gameRootUnit.
const Words& archiveFolders() {
    static const Words w{"mods", "update", "x64"};
    return w;
}
// Picks the reason given for a leftover file and the message of an empty result; it does not make
// a file installable.
const Words& rpfContentTypes() {
    static const Words w{".ymt", ".meta", ".ydr", ".ytf", ".awc", ".rpf", ".dds"};
    return w;
}
const Words& docExtensions() {
    static const Words w{".txt", ".pdf", ".png", ".jpg", ".jpeg", ".gif", ".bmp", ".url", ".md", ".doc",
                         ".docx", ".rtf", ".htm", ".html", ".nfo", ".psd", ".webp", ".mp4", ".lnk", ".db"};
    return w;
}
const Words& docNames() {
    static const Words w{"thumbs.db", "desktop.ini", ".ds_store"};
    return w;
}
const Words& dependencyDlls() {
    static const Words w{"scripthookv.dll",       "dinput8.dll",        "scripthookvdotnet2.dll",
                         "scripthookvdotnet3.dll", "ragenativeui.dll",   "naudio.dll",
                         "newtonsoft.json.dll",   "calloutinterfaceapi.dll", "corvane computer+.dll",
                         "corvanecomputerplus.dll"};
    return w;
}
// Folder names that say nothing about the pack in them, so that a pack in "files" or "dlc" is
// named after its vehicle or the mod instead.
const Words& genericPackNames() {
    static const Words w{"addon", "add-on",  "add on", "addon version", "add-on version", "dlc",
                         "dlcpacks", "files", "install", "mod", "mods", "version",
                         "x64",   "update",  "car",    "vehicle"};
    return w;
}

// One file of the mod with its name parts worked out once. The lower-case fields are for
// comparing, the others for targets and texts. Positions found in a lower-case path are used to
// cut the original one, so toLower must keep the byte length.
struct ModFile {
    std::filesystem::path path;
    std::string relPath, relLower, nameLower, extLower, stemLower;
    std::string name, stem;  // as in the mod
    std::string parent;      // relPath up to its last "/" ("" in the root)
};

bool startsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Goes by the name alone. The stem test matches beginnings, so "readme_en.dat" counts as
// documentation too.
bool isDoc(const ModFile& f) {
    if (docExtensions().count(f.extLower) || docNames().count(f.nameLower)) return true;
    for (const char* p : {"readme", "license", "changelog", "installation"})
        if (startsWith(f.stemLower, p)) return true;
    return false;
}

// Splits a name into stem and extension as std::filesystem does.
void splitName(const std::string& name, std::string& stem, std::string& ext) {
    // Only the last dot splits: "car.meta.xml" gives "car.meta" and ".xml". A name such as ".ini"
    // is all stem and has no extension.
    const std::filesystem::path p(name);
    stem = p.stem().string();
    ext = p.extension().string();
}

ModFile makeModFile(const std::filesystem::path& path, std::string relPath) {
    ModFile f;
    f.path = path;
    f.relPath = std::move(relPath);
    f.relLower = toLower(f.relPath);
    const std::size_t slash = f.relPath.rfind('/');
    f.name = slash == std::string::npos ? f.relPath : f.relPath.substr(slash + 1);
    f.parent = slash == std::string::npos ? std::string() : f.relPath.substr(0, slash);
    std::string ext;
    splitName(f.name, f.stem, ext);
    f.nameLower = toLower(f.name);
    f.extLower = toLower(ext);
    f.stemLower = toLower(f.stem);
    return f;
}

// The first folder of a path, "plugins" for "plugins/a/b.dll", or "" for a file that lies in no
// folder.
std::string topOf(std::string_view relPath) {
    const std::size_t slash = relPath.find('/');
    return slash == std::string::npos ? std::string() : std::string(relPath.substr(0, slash));
}

// Holds the state the passes share: the sorted files, the claimed paths and the result being
// built. An object is good for one run, as run() moves the result out.
class Classifier {
public:
    Classifier(const std::filesystem::path& root, const std::string& modName, bool intoMods)
        : root_(root), modName_(modName), intoMods_(intoMods) {}

    ClassifyResult run() {
        walk();
        passPacks();
        passGameRoots();
        passLoosePlugins();
        passSkins();
        passRest();
        findVariants();
        // The message explains an empty result only. An .oiv package takes precedence over archive
        // content when the mod has both.
        if (result_.units.empty()) {
            if (sawOiv_)
                result_.message =
                    trUtf8("The mod is an OpenIV package (.oiv). Install it with the OpenIV Package Installer.");
            else if (sawRpfContent_)
                result_.message = trUtf8(
                    "The mod replaces files inside the game's RPF archives but contains no .ytd/.yft files. Metadata, "
                    "audio and loose textures (.dds) cannot be installed automatically - use OpenIV.");
            else
                result_.message = trUtf8("Could not work out how to install the mod - no known files were found.");
        }
        return std::move(result_);
    }

private:
    void walk() {
        std::error_code ec;
        auto it = std::filesystem::recursive_directory_iterator(root_, ec);
        for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code sec;
            // symlink_status does not follow links, so a link to a file is not a regular file here
            // and is left out.
            const auto st = it->symlink_status(sec);
            if (sec) break;
            if (!std::filesystem::is_regular_file(st)) continue;
            std::string rel = relativeSlashPath(it->path(), root_);
            // Names that are not valid UTF-8 stay out of the passes; passRest lists them as
            // skipped in a displayable form.
            if (!platform::isValidUtf8(rel)) {
                badNames_.push_back(platform::toDisplayUtf8(rel));
                continue;
            }
            files_.push_back(makeModFile(it->path(), std::move(rel)));
        }
        // Byte order makes the result independent of the order in which the file system lists the
        // files, for instance which file gives a unit its name.
        std::sort(files_.begin(), files_.end(),
                  [](const ModFile& a, const ModFile& b) { return a.relPath < b.relPath; });
    }

    // Claims go by lower-case path, so paths that differ only in case count as one file.
    bool claimed(const ModFile& f) const { return claimed_.count(f.relLower) != 0; }

    // Does nothing for a claimed file, so callers may offer a file again without placing it twice.
    // Otherwise the file is claimed here.
    void addFileToUnit(InstallUnit& unit, const ModFile& f, std::string target, InstallType kind,
                       std::string modelName = {}) {
        if (claimed(f)) return;
        ClassifiedFile c;
        c.source = f.path;
        c.relPath = f.relPath;
        c.target = std::move(target);
        c.kind = kind;
        c.modelName = std::move(modelName);
        unit.files.push_back(std::move(c));
        claimed_.insert(f.relLower);
    }

    // Claims the file as well, which keeps later passes from installing it or giving it a second
    // reason.
    void skip(const ModFile& f, const std::string& text) {
        result_.skipped.push_back(f.relPath + text);
        claimed_.insert(f.relLower);
    }

    // Makes one add-on unit for each unclaimed dlc.rpf, taking the pack name from the folder it
    // lies in. Files in subfolders of the pack are left to the later passes.
    void passPacks() {
        for (const ModFile& dlc : files_) {
            if (dlc.nameLower != "dlc.rpf" || claimed(dlc)) continue;
            const bool atRoot = dlc.parent.empty();
            const std::filesystem::path packFolder = dlc.path.parent_path();
            std::string name;
            if (!atRoot) {
                const std::size_t slash = dlc.parent.rfind('/');
                name = packNameFromTitle(slash == std::string::npos ? dlc.parent : dlc.parent.substr(slash + 1));
            }
            // A dlc.rpf in the root has no folder name, and a generic one was emptied by
            // packNameFromTitle. The first vehicle's model name stands in, or the mod name when
            // the pack shows no vehicles.
            if (!isValidPackFolderName(name)) {
                const AddonPack pack = VehicleManager::inspectPack(packFolder);
                name = sanitisePackName(pack.vehicles.empty() ? modName_ : pack.vehicles.front().modelName);
            }
            InstallUnit unit;
            unit.kind = InstallType::addonVehicle;
            unit.packName = name;
            unit.packFolder = packFolder;
            unit.name = atRoot ? "dlc.rpf" : dlc.parent;
            const std::string prefix = std::string(intoMods_ ? "mods/" : "") + "update/x64/dlcpacks/" + name + "/";
            for (const ModFile& f : files_) {
                if (f.parent != dlc.parent || isDoc(f)) continue;
                // Other archives beside dlc.rpf stay unclaimed here, so a later pass reports them.
                // In the root only dlc.rpf itself is taken, because the files around it need not
                // belong to the pack.
                if (f.extLower == ".rpf" && f.nameLower != "dlc.rpf") continue;
                if (atRoot && f.nameLower != "dlc.rpf") continue;
                addFileToUnit(unit, f, prefix + f.name, InstallType::addonVehicle);
            }
            result_.units.push_back(std::move(unit));
        }
    }

    // Finds the folders that are laid out like the game folder and makes a unit of each. A folder
    // qualifies when it contains a folder from gameRootFolders or directly holds an .asi file.
    void passGameRoots() {
        std::set<std::string> folders{""};
        std::map<std::string, bool> isRoot;
        for (const ModFile& f : files_) {
            std::string p = f.relLower;
            std::size_t slash;
            // Adds each folder above the file: "a/b/c.dll" gives "a/b", then "a".
            while ((slash = p.rfind('/')) != std::string::npos) {
                p.resize(slash);
                folders.insert(p);
            }
        }
        auto parentOf = [](const std::string& folder) {
            const std::size_t slash = folder.rfind('/');
            return slash == std::string::npos ? std::string() : folder.substr(0, slash);
        };
        auto lastOf = [](const std::string& folder) {
            const std::size_t slash = folder.rfind('/');
            return slash == std::string::npos ? folder : folder.substr(slash + 1);
        };
        std::set<std::string> roots;
        // "mod/plugins/corvane" yields two roots: "mod" because of plugins, and "mod/plugins"
        // because of corvane. The loop over the roots below keeps only the outer one.
        for (const std::string& folder : folders)
            if (!folder.empty() && gameRootFolders().count(lastOf(folder))) roots.insert(parentOf(folder));
        for (const ModFile& f : files_)
            if (f.extLower == ".asi") roots.insert(toLower(f.parent));
        std::vector<std::string> taken;
        // A folder sorts before the folders inside it, so the outer root is met first and the
        // inner ones are dropped. When "" is a root it is the only one left, since everything lies
        // in it.
        for (const std::string& g : roots) {  // ascending byte order
            bool inside = false;
            for (const std::string& t : taken)
                if (g == t || isInFolder(g, t)) inside = true;
            if (inside) continue;
            taken.erase(std::remove_if(taken.begin(), taken.end(),
                                       [&](const std::string& t) { return isInFolder(t, g); }),
                        taken.end());
            taken.push_back(g);
        }
        for (const std::string& g : taken) gameRootUnit(g);
    }

    // Sorts the files below root `g` (lower case, "" for the whole mod) by their first folder.
    // Files in folders it does not know stay unclaimed for the later passes.
    void gameRootUnit(const std::string& g) {
        InstallUnit unit;
        if (g.empty()) {
            unit.name = trUtf8("(archive root)");
        } else {
            for (const ModFile& f : files_)
                if (isInFolder(f.relLower, g)) {
                    // `g` is lower-cased; cutting the path of a file inside it brings back the
                    // spelling used in the mod.
                    unit.name = f.relPath.substr(0, g.size());
                    break;
                }
        }
        // Names of the .asi and .dll files in the root. With "trainer.asi" there, a folder
        // "trainer" is taken as its data and installed beside it unchanged.
        std::set<std::string> companions;
        for (const ModFile& f : files_) {
            if (toLower(f.parent) != g || (f.extLower != ".asi" && f.extLower != ".dll")) continue;
            // Without the archive names barred, an "update.dll" would turn the whole "update"
            // folder into plain files to copy.
            if (f.stemLower.empty() || f.stemLower[0] == '.' || archiveFolders().count(f.stemLower)) continue;
            companions.insert(f.stemLower);
        }
        for (const ModFile& f : files_) {
            if (claimed(f) || !isInFolder(f.relLower, g)) continue;
            const std::string sub = g.empty() ? f.relPath : f.relPath.substr(g.size() + 1);
            const std::string topAsIs = topOf(sub);
            const std::string top = toLower(topAsIs);
            if (!top.empty() && companions.count(top)) {
                addFileToUnit(unit, f, sub, InstallType::other);
            } else if (top.empty() && isDoc(f)) {
                continue;
            } else if (top.empty() && !gameRootFileTypes().count(f.extLower)) {
                skip(f, trUtf8(" - unknown file type in the game folder root"));
            } else if (top.empty() || gameRootFolders().count(top)) {
                std::string target = canonicalFolderCase(sub);
                const std::string subLower = toLower(sub);
                // An ELS vehicle file directly in the els folder is moved one level down:
                // "els/police.xml" becomes "ELS/pack_default/police.xml". With exactly one slash
                // required, files already in a subfolder keep their place.
                if (top == "els" && f.extLower == ".xml" && std::count(subLower.begin(), subLower.end(), '/') == 1 &&
                    fileContains(f.path, "vcfroot"))
                    target = "ELS/pack_default/" + f.name;
                addFileToUnit(unit, f, target, targetAreaOf(target));
            } else if (archiveFolders().count(top)) {
                skip(f, trUtf8(" - located in ") + topAsIs + trUtf8("/ (requires OpenIV/RPF editing)"));
            }
        }
        if (unit.files.empty()) return;
        unit.kind = dominantKind(unit.files);
        result_.units.push_back(std::move(unit));
    }

    // Loose files are gathered per top folder of the mod. The units are shared by passLoosePlugins
    // and passRest, which is why they join the result only at the end of passRest.
    InstallUnit& looseUnit(const std::string& key) {
        InstallUnit& unit = loose_[key];
        if (unit.name.empty()) unit.name = key.empty() ? trUtf8("(loose files)") : key;
        return unit;
    }

    // Takes plugin `f` along with what belongs to it by name. For "mod/foo.dll" and the prefix
    // "plugins/", "mod/foo.ini" goes to "plugins/foo.ini" and "mod/foo/lang/en.xml" to
    // "plugins/foo/lang/en.xml".
    void groupLooseFiles(const ModFile& f, const std::string& prefix, InstallType kind) {
        InstallUnit& unit = looseUnit(topOf(f.relPath));
        addFileToUnit(unit, f, prefix + f.name, kind);
        const std::string companionFolder = toLower(f.parent.empty() ? f.stem : f.parent + "/" + f.stem) + "/";
        for (const ModFile& g : files_) {
            if (&g == &f || claimed(g)) continue;
            // A .dll or .asi of the same stem is not pulled along, because passLoosePlugins has to
            // work out its place separately.
            if (g.parent == f.parent && g.stemLower == f.stemLower && !isDoc(g) && g.extLower != ".dll" &&
                g.extLower != ".asi") {
                addFileToUnit(unit, g, prefix + g.name, kind);
            } else if (startsWith(g.relLower, companionFolder)) {
                addFileToUnit(unit, g, prefix + f.stem + "/" + g.relPath.substr(companionFolder.size()), kind);
            }
        }
    }

    void passLoosePlugins() {
        for (const ModFile& f : files_) {
            if (claimed(f)) continue;
            // Reached when an outer root left the file alone: with "a.asi" and "extra/b.asi", the
            // root is "" and does not know "extra", so b.asi is placed here, in the game folder
            // root.
            if (f.extLower == ".asi") {
                groupLooseFiles(f, "", InstallType::asi);
            } else if (f.extLower == ".dll") {
                // The numbers are those of identifyDll. Kind 4 is not claimed, so passRest reports
                // it as an unknown DLL.
                switch (identifyDll(f.path)) {
                    case 0: groupLooseFiles(f, "plugins/Corvane/", InstallType::corvanePlugin); break;
                    case 1: groupLooseFiles(f, "plugins/", InstallType::ragePlugin); break;
                    case 2: groupLooseFiles(f, "scripts/", InstallType::script); break;
                    case 3: groupLooseFiles(f, "", InstallType::other); break;
                    default: break;
                }
            }
        }
    }

    // Makes one unit per folder that holds unclaimed .ytd or .yft files, so alternative skins in
    // separate folders become separate units.
    void passSkins() {
        std::map<std::string, InstallUnit> skins;
        for (const ModFile& f : files_) {
            if (claimed(f) || (f.extLower != ".ytd" && f.extLower != ".yft")) continue;
            InstallUnit& unit = skins[f.parent];
            if (unit.name.empty()) unit.name = f.parent.empty() ? trUtf8("(loose files)") : f.parent;
            std::string model = f.stemLower;
            // Strips the suffix of the high-detail file, so "police+hi.ytd" and "police_hi.yft"
            // both belong to the model "police". A name that is nothing but the suffix is kept.
            const std::string suffix = f.extLower == ".ytd" ? "+hi" : "_hi";
            if (model.size() > suffix.size() && endsWith(model, suffix)) model.resize(model.size() - suffix.size());
            // The target is a key, not a path. Two folders with the same file name get equal keys,
            // which is how findVariants recognises them as alternatives.
            addFileToUnit(unit, f, "skin:" + f.nameLower,
                          f.extLower == ".yft" ? InstallType::replaceVehicle : InstallType::skin, model);
        }
        for (auto& [folder, unit] : skins) {
            unit.kind = dominantKind(unit.files);
            result_.units.push_back(std::move(unit));
        }
    }

    void passRest() {
        for (const ModFile& f : files_) {
            if (claimed(f)) continue;
            // Tested before isDoc and the reasons below, as the content makes an .xml installable
            // whatever its name is.
            if (f.extLower == ".xml" && fileContains(f.path, "vcfroot")) {
                addFileToUnit(looseUnit(topOf(f.relPath)), f, "ELS/pack_default/" + f.name, InstallType::elsConfig);
                continue;
            }
            if (isDoc(f)) continue;
            std::string reason;
            if (f.extLower == ".oiv") {
                sawOiv_ = true;
                reason = trUtf8("OpenIV package - install with the OpenIV Package Installer");
            } else if (rpfContentTypes().count(f.extLower)) {
                sawRpfContent_ = true;
                reason =
                    trUtf8("must be added to an RPF archive by hand (only .ytd/.yft are installed automatically)");
            } else if (f.extLower == ".dll") {
                reason = trUtf8("unknown DLL - cannot tell where it belongs");
            } else {
                reason = trUtf8("unknown file");
            }
            skip(f, trUtf8(" - ") + reason);
        }
        for (const std::string& name : badNames_) result_.skipped.push_back(name + trUtf8(" - ") + trUtf8("unknown file"));
        // The loose units are complete only now, so their kind can be worked out and they can be
        // moved into the result.
        for (auto& [key, unit] : loose_) {
            if (unit.files.empty()) continue;
            unit.kind = dominantKind(unit.files);
            result_.units.push_back(std::move(unit));
        }
    }

    // Groups units that share at least one target, compared in lower case. Sharing is transitive:
    // if A overlaps B and B overlaps C, all three form one group, even when A and C have nothing
    // in common.
    void findVariants() {
        const std::size_t n = result_.units.size();
        std::vector<std::set<std::string>> targets(n);
        for (std::size_t i = 0; i < n; ++i)
            for (const ClassifiedFile& f : result_.units[i].files) targets[i].insert(toLower(f.target));
        std::vector<std::size_t> parent(n);
        std::iota(parent.begin(), parent.end(), 0);
        // Returns the representative of a unit's group and points the units passed on the way
        // straight at it, which keeps later lookups short.
        auto find = [&](std::size_t i) {
            std::size_t r = i;
            while (parent[r] != r) r = parent[r];
            while (parent[i] != r) {
                const std::size_t next = parent[i];
                parent[i] = r;
                i = next;
            }
            return r;
        };
        // Written as i + 1 < n because n - 1 would wrap around for an empty list.
        for (std::size_t i = 0; i + 1 < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                for (const std::string& t : targets[i])
                    if (targets[j].count(t)) {
                        parent[find(i)] = find(j);
                        break;
                    }
        // The groups hold indexes into result_.units in ascending order, so units must not be
        // added in front, removed or reordered after this.
        std::map<std::size_t, std::vector<std::size_t>> byRoot;
        for (std::size_t i = 0; i < n; ++i) byRoot[find(i)].push_back(i);
        for (auto& [root, list] : byRoot)
            if (list.size() >= 2) result_.groups.push_back(std::move(list));
    }

    std::filesystem::path root_;
    std::string modName_;
    bool intoMods_;
    std::vector<ModFile> files_;
    std::vector<std::string> badNames_;
    std::set<std::string> claimed_;
    std::map<std::string, InstallUnit> loose_;
    ClassifyResult result_;
    bool sawOiv_ = false, sawRpfContent_ = false;
};

}  // namespace

ClassifyResult classify(const std::filesystem::path& root, const std::string& modName, bool intoModsFolder) {
    return Classifier(root, modName, intoModsFolder).run();
}

// Returns 0 for a Corvane plugin, 1 for a RAGE plugin, 2 for a script, 3 for a library that goes
// in the game folder root and 4 for unknown. The order matters: a DLL that mentions both Corvane
// and RagePluginHook is 0. A file that cannot be read ends as 4 unless its name is known.
int identifyDll(const std::filesystem::path& file) {
    const std::string nameLower = toLower(file.filename().string());
    if (nameLower == "corvane.dll") return 1;
    if (isKnownDependencyDll(nameLower)) return 3;
    if (fileContains(file, "Corvane")) return 0;
    if (fileContains(file, "ScriptHookVDotNet")) return 2;
    if (fileContains(file, "RagePluginHook")) return 1;
    // These names occur in .NET assemblies in general, so testing them earlier would hide the
    // plugin kinds above.
    if (fileContains(file, "mscorlib") || fileContains(file, "netstandard")) return 3;
    return 4;
}

namespace {
// Ranks the kinds for dominantKind. Kinds not listed get 0 and so never win over `other`.
int priorityOf(InstallType t) {
    switch (t) {
        case InstallType::addonVehicle: return 9;
        case InstallType::replaceVehicle: return 8;
        case InstallType::corvanePlugin: return 7;
        case InstallType::ragePlugin: return 6;
        case InstallType::script: return 5;
        case InstallType::asi: return 4;
        case InstallType::skin: return 3;
        case InstallType::elsConfig: return 2;
        case InstallType::other: return 1;
        default: return 0;
    }
}
}  // namespace

// The highest-ranked kind names the whole unit: a folder with a .yft and several .ytd files is a
// replaceVehicle, not a skin. An empty list gives `other`.
InstallType dominantKind(const std::vector<ClassifiedFile>& files) {
    InstallType best = InstallType::other;
    for (const ClassifiedFile& f : files)
        if (priorityOf(f.kind) > priorityOf(best)) best = f.kind;
    return best;
}

// Derives the kind from the target path, ignoring case. The positions 16 and 8 are the lengths of
// "plugins/corvane/" and "plugins/": only a DLL directly in those folders is a plugin, so
// "plugins/corvane/lib/x.dll" is `other`. Scripts count at any depth.
InstallType targetAreaOf(std::string_view target) {
    const std::string t = toLower(std::string(target));
    auto noSlashAfter = [&](std::size_t from) { return t.find('/', from) == std::string::npos; };
    if (startsWith(t, "plugins/corvane/") && endsWith(t, ".dll") && noSlashAfter(16)) return InstallType::corvanePlugin;
    if (startsWith(t, "plugins/") && noSlashAfter(8) && endsWith(t, ".dll")) return InstallType::ragePlugin;
    if (startsWith(t, "scripts/")) return InstallType::script;
    if (t.find('/') == std::string::npos && endsWith(t, ".asi")) return InstallType::asi;
    if (startsWith(t, "els/")) return InstallType::elsConfig;
    if (t.find("dlcpacks/") != std::string::npos) return InstallType::addonVehicle;
    return InstallType::other;
}

// A case-sensitive search of the raw bytes. False also means that the file is too large or could
// not be read, so it does not prove the text is absent.
bool fileContains(const std::filesystem::path& path, std::string_view bytes) {
    platform::FileStatus st;
    if (platform::statPath(path, st) != 0 || st.size > kMaxContentTest) return false;
    if (bytes.empty()) return true;
    if (bytes.size() > st.size) return false;
    fileops::WindowsFileOps ops;
    fileops::Bytes data;
    // The limit is passed again because the file may have grown since its size was taken.
    if (!ops.readFile(path, kMaxContentTest, data).isOk()) return false;
    const std::string_view hay(reinterpret_cast<const char*>(data.data()), data.size());
    return hay.find(bytes) != std::string_view::npos;
}

// Passes the bare file name as the relative path, so the folders above it play no part.
bool isDocumentationFile(const std::filesystem::path& file) {
    return isDoc(makeModFile(file, file.filename().string()));
}

bool isKnownDependencyDll(std::string_view nameLower) { return dependencyDlls().count(nameLower) != 0; }

std::string packNameFromTitle(const std::string& text) {
    return genericPackNames().count(toLower(text)) ? std::string() : text;
}

// Keeps ASCII letters and digits in lower case, turns each run of other bytes into one underscore
// and stops at 32 characters. "My Car (v2)!" becomes "my_car_v2". Text that leaves nothing gives
// "addon_pack", so the result is never empty.
std::string sanitisePackName(std::string_view text) {
    std::string out;
    bool lastUnderscore = false;
    for (const char ch : text) {
        if (out.size() >= 32) break;
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            lastUnderscore = false;
        } else if (!out.empty() && !lastUnderscore) {
            out += '_';
            lastUnderscore = true;
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out.empty() ? "addon_pack" : out;
}

// Gives the known game folders one fixed spelling and leaves the remaining parts as they are:
// "Plugins/CORVANE/X.dll" becomes "plugins/Corvane/X.dll". Empty parts vanish, so doubled slashes
// collapse.
std::string canonicalFolderCase(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.empty()) return std::string(path);
    const std::string first = toLower(parts[0]);
    if (first == "plugins") {
        parts[0] = "plugins";
        // Three parts are required so that the second is a folder with something in it, not the
        // file name itself.
        if (parts.size() >= 3 && toLower(parts[1]) == "corvane") parts[1] = "Corvane";
    } else if (first == "corvane") {
        parts[0] = "corvane";
    } else if (first == "scripts") {
        parts[0] = "scripts";
    } else if (first == "els") {
        parts[0] = "ELS";
        if (parts.size() >= 3 && toLower(parts[1]) == "pack_default") parts[1] = "pack_default";
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

// Works on the text of the paths without touching the disk. The classifier's comparisons rely on
// "/" as the one separator.
std::string relativeSlashPath(const std::filesystem::path& path, const std::filesystem::path& base) {
    std::string rel = path.lexically_relative(base).string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return rel;
}

}  // namespace classifier

// The "/" after the folder name is required, so "plugins2/a.dll" is not in "plugins", and a folder
// is not inside itself. An empty folder stands for the root and holds everything. Case counts, so
// both sides must be spelled alike.
bool isInFolder(std::string_view path, std::string_view folder) {
    if (folder.empty()) return true;
    return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}
