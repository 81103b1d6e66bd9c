/*
 * Plans a repair from a downloaded package: planFromPackage checks the finding, folders and
 * package, unpacks what is needed into a held work folder and lets one of two package planners
 * fill in the actions. Those planners report failure only through blockers, so the shared steps
 * after them run in either case. The order matters: the package is opened and read before a work
 * folder is made, and version notes come after the actions exist. A plan that ends with a blocker
 * loses its work folder and its sources; a usable one keeps both until removeWorkFolder is called.
 */
#include "repair/fix_planner.h"

#include <set>

#include "foundation/helpers.h"
#include "foundation/remove_tree.h"
#include "foundation/message.h"
#include "game/compat_table.h"
#include "game/gamedir.h"
#include "platform/fileid.h"
#include "platform/fs.h"
#include "platform/heldfolder.h"
#include "platform/pathrules.h"
#include "repair/fix_path_policy.h"
#include "repair/snapshot_road.h"

namespace fs = std::filesystem;

namespace fix {

// The work folder, held while a plan lives; when the last copy of the plan
// goes, the hold goes and the folder stays for the next planning to sweep.
struct WorkFolderHold {
    platform::HeldFolder folder;
    ~WorkFolderHold() { folder.release(); }
};

namespace {

// Given both to the making of a work folder and to the sweep of old ones; the two must agree, or
// abandoned folders would no longer be matched.
constexpr const char* kWorkFolderPrefix = "fix_";

std::string unpackFailed() { return trUtf8("A file in the archive could not be unpacked. The archive may be damaged."); }

std::string lowerExtension(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A dot at the start of the name does not begin an extension, so ".ini" gives an empty text,
    // while "plugins/A.DLL" gives ".dll". Only the last component is searched, so a dot in a
    // folder name does not count.
    if (dot == std::string::npos || dot == 0) return {};
    return platform::asciiLower(name.substr(dot));
}

// A regular file (no link) at the relative path, names matched without regard
// to case.
bool gameHasFile(const fs::path& gameFolder, const std::string& relative) {
    const fs::path found = gamedir::entryIn(gameFolder, relative);
    return !found.empty() && isRegularFile(found);
}

// Makes a fresh work folder in the root and holds it.
bool makeWorkFolder(const fs::path& workRoot, fs::path& folder, std::shared_ptr<WorkFolderHold>& hold) {
    std::error_code ec;
    // The error is not looked at here, because the status test that follows decides. That test
    // does not follow links, so a work root that is itself a link is refused.
    fs::create_directories(workRoot, ec);
    platform::FileStatus rootState;
    if (platform::statPath(workRoot, rootState, platform::Follow::no) != 0 || !rootState.isFolder()) return false;
    // make_shared needs the complete type and stores how to destroy it, which is why code that
    // sees only the forward declaration in the header can still copy and destroy a Plan.
    auto held = std::make_shared<WorkFolderHold>();
    // A true result from make is a failure. The two output values are set only after it, so on
    // failure the plan gets neither a folder nor a hold.
    if (held->folder.make(workRoot, kWorkFolderPrefix)) return false;
    folder = held->folder.path();
    hold = std::move(held);
    return true;
}

// Removes the folder through the hold when the hold is for this very folder, and by its path
// otherwise. Both members are cleared afterwards, so a second call finds nothing to do.
void dropWorkFolder(Plan& plan) {
    if (plan.workFolderHold && plan.workFolderHold->folder.path() == plan.workFolder) {
        plan.workFolderHold->folder.remove();
    } else if (!plan.workFolder.empty()) {
        removeFolderTree(plan.workFolder);
    }
    plan.workFolder.clear();
    plan.workFolderHold.reset();
}

// The entry unpacked to `relative` below the work folder; false (with the
// blocker added) when it cannot be.
bool unpackTo(Plan& plan, ZipPackage& zip, const ZipEntry& entry, const fs::path& workFolder,
              const std::string& relative, fs::path& source) {
    source = workFolder / fs::path(relative);
    // The containment test runs before extraction, so an entry whose path would lead out of the
    // work folder is refused before anything is written.
    if (!repair::isSameOrInside(source, workFolder) || !extractEntry(zip, entry, source)) {
        plan.addBlocker(unpackFailed());
        return false;
    }
    return true;
}

}  // namespace

fs::path defaultWorkRoot() { return repair::defaultWorkRoot("vintrel_fix"); }

void removeWorkFolder(Plan& plan) { dropWorkFolder(plan); }

void removeAbandonedWorkFolders(const fs::path& workRoot) {
    // A living plan holds its folder.
    platform::removeUnheldFolders(workRoot, kWorkFolderPrefix);
}

Plan planFromPackage(const fs::path& gameFolder, const Finding& finding, const fs::path& packagePath,
                     const fs::path& workRoot, const fs::path& compatPath) {
    Plan plan;
    plan.repairId = finding.repairArg;
    plan.findingId = finding.id;
    const std::optional<RepairRow> row = findRepair(plan.repairId);
    if (finding.repairKind != 2 || !row || row->expectedHost.empty()) {
        plan.addBlocker(trUtf8("This problem cannot be repaired by the program."));
        return plan;
    }
    if (!checkGameFolder(plan, gameFolder)) return plan;
    // Refused in both directions: a work root inside the game folder would put unpacked files into
    // the game, and a game folder inside the work root would lie in a tree from which folders are
    // swept away.
    if (workRoot.empty() || repair::isSameOrInside(workRoot, gameFolder) ||
        repair::isSameOrInside(gameFolder, workRoot)) {
        plan.addBlocker(trUtf8("The working folder must be outside the game folder."));
        return plan;
    }
    const fs::path ownFolder = gameFolder / ".vintrel";
    const std::string shown = platform::toDisplayUtf8(packagePath.string());
    // Compares the path as the user gave it; the test on the opened file below catches one that
    // reaches the same folder by another route. Both answer as if the file were not there.
    if (repair::isSameOrInside(packagePath, ownFolder)) {
        plan.addBlocker(trUtf8("The file does not exist: ") + shown);
        return plan;
    }
    // One descriptor for everything that is read of the package; the file it
    // reached is checked again, so a link swapped in meanwhile cannot lead
    // into the working folder either.
    platform::UniqueFd fd(openPackage(packagePath));
    if (fd) {
        fs::path reached;
        // finalPathOfFd returns a false value on success, hence the negation; `reached` is used
        // only then.
        if (!platform::finalPathOfFd(fd.get(), reached) && repair::isSameOrInside(reached, ownFolder)) {
            plan.addBlocker(trUtf8("The file does not exist: ") + shown);
            return plan;
        }
    }
    if (!checkPackageFile(plan, fd.get(), packagePath, *row)) return plan;

    ZipPackage zip;
    std::string error;
    if (!readZipPackage(zip, fd.get(), error)) {
        plan.addBlocker(error);
        return plan;
    }
    // The sweep comes before the new folder is made, and folders of other living plans survive it
    // because they are held.
    removeAbandonedWorkFolders(workRoot);
    if (!makeWorkFolder(workRoot, plan.workFolder, plan.workFolderHold)) {
        plan.workFolder.clear();
        plan.addBlocker(trUtf8("The working folder could not be created."));
        return plan;
    }
    if (plan.repairId == "scripthookv")
        planScriptHookVPackage(plan, gameFolder, zip, plan.workFolder, compatPath);
    else
        planCorvanePackage(plan, gameFolder, zip, plan.workFolder, compatPath);
    zip.close();
    noteDowngrades(plan);
    // A last check of everything that would be copied into the game: each source must be a regular
    // file inside the work folder, whichever planner added it.
    for (const Action& a : plan.actions) {
        if (a.kind != Add && a.kind != Replace) continue;
        if (!isRegularFile(a.source) || !repair::isSameOrInside(a.source, plan.workFolder))
            plan.addBlocker(unpackFailed());
    }
    // hasWork is also false when there are blockers, so they are tested first; otherwise a refused
    // package would get this message on top of its real reason.
    if (plan.blockers.empty() && !plan.hasWork())
        plan.addBlocker(trUtf8("Nothing in the package needs to be installed."));
    if (!plan.blockers.empty()) {
        dropWorkFolder(plan);
        // The sources pointed into the folder just removed. The actions themselves stay, so the
        // preview can still show what was planned next to the blockers.
        for (Action& a : plan.actions) a.source.clear();
    }
    return plan;
}

void planScriptHookVPackage(Plan& plan, const fs::path& gameFolder, ZipPackage& zip, const fs::path& workFolder,
                            const fs::path& compatPath) {
    int hookCount = 0;
    int loaderCount = 0;
    const ZipEntry* hook = findEntries(zip.entries, "ScriptHookV.dll", hookCount);
    const ZipEntry* loader = findEntries(zip.entries, "dinput8.dll", loaderCount);
    if (!hook)
        plan.addBlocker(trUtf8("The package does not hold ScriptHookV.dll. It does not look like Script Hook V."));
    if (!loader)
        plan.addBlocker(trUtf8(
            "The package does not hold dinput8.dll (the ASI loader). It does not look like Script Hook V."));
    // With two copies, say one per folder, nothing tells which is meant, so the count refuses the
    // package rather than letting the first match win.
    if (hookCount > 1 || loaderCount > 1)
        plan.addBlocker(trUtf8("The package holds the same file in several places, so it is not clear which one to use."));
    if (!plan.blockers.empty()) return;

    // Copies, so the later use of the sizes does not depend on pointers into zip.entries, while
    // zip itself is handed on to extractEntry as a changeable object.
    const ZipEntry hookEntry = *hook;
    const ZipEntry loaderEntry = *loader;
    const fs::path hookFile = workFolder / "ScriptHookV.dll";
    const fs::path loaderFile = workFolder / "dinput8.dll";
    if (!extractEntry(zip, hookEntry, hookFile) || !extractEntry(zip, loaderEntry, loaderFile)) {
        plan.addBlocker(unpackFailed());
        return;
    }
    // The two targets are checked independently, so a refusal of the first does not hide one of
    // the second.
    if (checkTarget(plan, gameFolder, "ScriptHookV.dll"))
        plan.addFile(gameFolder, "ScriptHookV.dll", hookFile, hookEntry.size);
    if (checkTarget(plan, gameFolder, "dinput8.dll")) {
        // ScriptHookV.dll may be replaced, but an existing loader is kept, also when it is spelled
        // differently, such as "DINPUT8.dll". Its unpacked copy then simply stays unused in the
        // work folder.
        if (gameHasFile(gameFolder, "dinput8.dll"))
            plan.addLeave("dinput8.dll", trUtf8("An ASI loader is already installed and is left as it is."));
        else
            plan.addFile(gameFolder, "dinput8.dll", loaderFile, loaderEntry.size);
    }
    // The version is read from the unpacked file, so this has to follow the extraction.
    const std::string version = fileVersionText(hookFile);
    plan.looksLike = "Script Hook V" + (version.empty() ? std::string() : " " + version);
    if (!version.empty())
        checkPackageVersion(plan, gameFolder, compatPath, version, {}, {});
    else
        plan.notes.push_back(trUtf8(
            "ScriptHookV.dll in the package has no version information, so it cannot be compared with the game."));
    // Both wanted entries were found above, so the list holds at least two; a package of five
    // entries gives "3 other file(s)".
    if (zip.entries.size() > 2)
        plan.extraLines.push_back(std::to_string(zip.entries.size() - 2) + " " +
                                  trUtf8("other file(s) in the package are not installed (for example the trainer "
                                         "and the documentation)."));
}

// Finds the one folder in the archive that holds the program with the plugin below it, treats that
// folder as the game folder's counterpart, and maps every entry under it to the same relative path
// in the game. Archive names are compared in lower case, while the targets keep the archive's own
// spelling until addFile adapts them to the disk.
void planCorvanePackage(Plan& plan, const fs::path& gameFolder, ZipPackage& zip, const fs::path& workFolder,
                        const fs::path& compatPath) {
    static const std::string kExe = "ragepluginhook.exe";
    std::set<std::string> lowerNames;
    for (const ZipEntry& e : zip.entries) lowerNames.insert(platform::asciiLower(e.name));
    std::vector<std::string> roots;
    for (const ZipEntry& e : zip.entries) {
        const std::string lower = platform::asciiLower(e.name);
        if (lower.size() < kExe.size() || lower.compare(lower.size() - kExe.size(), kExe.size(), kExe) != 0) continue;
        // The character before the name must be a slash, so "tools/myragepluginhook.exe" is passed
        // over. For "Pack/RAGEPluginHook.exe" the prefix becomes "Pack/", and for an entry at the
        // top of the archive it is empty.
        if (lower.size() > kExe.size() && lower[lower.size() - kExe.size() - 1] != '/') continue;
        const std::string prefix = e.name.substr(0, e.name.size() - kExe.size());
        if (lowerNames.count(platform::asciiLower(prefix) + "plugins/corvane.dll")) roots.push_back(prefix);
    }
    if (roots.empty()) {
        plan.addBlocker(trUtf8("The package does not hold RAGEPluginHook.exe with plugins/Corvane.dll next to it. It "
                               "does not look like Corvane."));
        return;
    }
    // Entries that differ only in case also count as separate roots, so such a package is refused
    // as ambiguous too.
    if (roots.size() > 1) {
        plan.addBlocker(trUtf8("The package holds the same file in several places, so it is not clear which one to use."));
        return;
    }
    const std::string lowerRoot = platform::asciiLower(roots.front());
    std::vector<std::pair<const ZipEntry*, std::string>> taken;
    std::size_t outside = 0;
    for (const ZipEntry& e : zip.entries) {
        // Searching backwards from position 0 tests only the start of the name. With the root
        // "Pack/", "Pack/plugins/a.dll" becomes "plugins/a.dll" and "readme.txt" counts as
        // outside; an empty root takes every entry.
        if (platform::asciiLower(e.name).rfind(lowerRoot, 0) == 0)
            taken.emplace_back(&e, e.name.substr(lowerRoot.size()));
        else
            ++outside;
    }
    // All targets are checked before the first file is unpacked, and the first refusal ends the
    // planning with a single blocker.
    for (const auto& [entry, relative] : taken)
        if (!checkTarget(plan, gameFolder, relative)) return;

    std::string corvaneVersion;
    std::string rphVersion;
    for (const auto& [entry, relative] : taken) {
        const std::string ext = lowerExtension(relative);
        // Only .dll and .exe files replace what is installed. Other files, such as settings, may
        // have been changed by the user, so an existing one is left alone and not even unpacked.
        const bool program = ext == ".dll" || ext == ".exe";
        if (!program && gameHasFile(gameFolder, relative)) {
            plan.addLeave(relative, trUtf8("Your own file is left as it is."));
            continue;
        }
        fs::path source;
        if (!unpackTo(plan, zip, *entry, workFolder, relative, source)) return;
        plan.addFile(gameFolder, relative, source, entry->size);
        const std::string lower = platform::asciiLower(relative);
        // The versions come from the unpacked copies, so they describe the package and not what is
        // installed.
        if (lower == "plugins/corvane.dll") corvaneVersion = fileVersionText(source);
        if (lower == kExe) rphVersion = fileVersionText(source);
    }
    plan.looksLike = "Corvane" + (corvaneVersion.empty() ? std::string() : " " + corvaneVersion) +
                     ", RAGE Plugin Hook" + (rphVersion.empty() ? std::string() : " " + rphVersion);
    if (corvaneVersion.empty())
        plan.notes.push_back(trUtf8(
            "Corvane.dll in the package has no version information, so it cannot be compared with the game."));
    checkPackageVersion(plan, gameFolder, compatPath, {}, corvaneVersion, rphVersion);
    if (outside > 0)
        plan.extraLines.push_back(std::to_string(outside) + " " +
                                  trUtf8("file(s) outside the Corvane folder of the package are not installed."));
}

// Compares each version that is given with what the game build needs, independently of the others,
// so one call can add several blockers and notes. A shortfall against a documented requirement
// stops the plan, while one that is less certain only leaves a note.
void checkPackageVersion(Plan& plan, const fs::path& gameFolder, const fs::path& compatPath,
                         const std::string& scriptHookVVersion, const std::string& corvaneVersion,
                         const std::string& ragePluginHookVersion) {
    const GameInfo game = detectGame(gameFolder);
    const CompatTable row = loadCompatTable(compatPath, game.build);
    if (!scriptHookVVersion.empty()) {
        // Without a minimum in the table the game's own version stands in for it, and falling
        // short of that is only a note. If the game's version is empty as well, nothing is
        // compared.
        const bool fromRow = row.found && !row.scripthookvMin.empty();
        const std::string requirement = fromRow ? row.scripthookvMin : game.version;
        if (!requirement.empty() && compareVersions(scriptHookVVersion, requirement) < 0) {
            // With a documented minimum of 1.0.20, a package version 1.0.10 becomes a blocker;
            // with the same minimum undocumented it becomes a note and the repair can still run.
            if (fromRow && row.scriptHookVDocumented)
                plan.addBlocker(trUtf8("The package holds ScriptHookV ") + scriptHookVVersion +
                                trUtf8(", but this game build requires ") + requirement + ".");
            else
                plan.notes.push_back(trUtf8("The package holds ScriptHookV ") + scriptHookVVersion +
                                     trUtf8(", which is older than the game (") + requirement +
                                     trUtf8("). It may not work with it."));
        }
    }
    if (!corvaneVersion.empty() && row.found && isOlderThan(corvaneVersion, row.corvaneMin)) {
        if (row.corvaneDocumented)
            plan.addBlocker(trUtf8("The package holds Corvane ") + corvaneVersion +
                            trUtf8(", but this game build requires ") + row.corvaneMin + ".");
        else
            plan.notes.push_back(trUtf8("The package holds Corvane ") + corvaneVersion +
                                 trUtf8(". The version history of Corvane lists ") + row.corvaneMin +
                                 trUtf8(" for this game build. An older Corvane may not work with it."));
    }
    // No documented flag is consulted for this requirement, so a version below the minimum blocks
    // in every case.
    if (!ragePluginHookVersion.empty() && row.found && !row.rphMin.empty() &&
        compareVersions(ragePluginHookVersion, row.rphMin) < 0)
        plan.addBlocker(trUtf8("The package holds RAGE Plugin Hook ") + ragePluginHookVersion +
                        trUtf8(", but this game build requires ") + row.rphMin + ".");
}

void noteDowngrades(Plan& plan) {
    for (const Action& a : plan.actions) {
        // Both versions must be known, since an empty one cannot be ordered. An installed 2.1 and
        // a packaged 2.0 give a note; it is not a blocker, so the user may still go back to the
        // older file.
        if (a.kind != Replace || a.installedVersion.empty() || a.newVersion.empty()) continue;
        if (compareVersions(a.newVersion, a.installedVersion) < 0)
            plan.notes.push_back(a.target + ": " + trUtf8("the installed file is newer (") + a.installedVersion +
                                 trUtf8(") than the one in the package (") + a.newVersion + ").");
    }
}

}  // namespace fix
