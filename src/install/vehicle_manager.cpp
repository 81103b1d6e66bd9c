#include "install/vehicle_manager.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/fileops.h"
#include "foundation/folder_mutex.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/procguard.h"
#include "install/addon_packs.h"
#include "install/dlclist_edit.h"
#include "install/folder_listing.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "platform/winerror.h"
#include "rpf/rpf_reader.h"
#include "txn/txengine.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInnerDlcList = "common/data/dlclist.xml";

using installer::isRegularFollowed;

// The game folder held for one change of its packs: its mutex first (the one
// that snapshots, restores and installations take), then its lock file through
// the transaction engine, which also refuses while an earlier change is
// unfinished, and no program running that blocks a change. The dlclist editor
// runs inside and takes the mutex again on the same thread. Released in the
// reverse order when the hold goes.
struct FolderHold {
    std::unique_ptr<FolderLock> mutex;
    std::unique_ptr<txengine::Engine> engine;
};

bool holdFolder(const fs::path& gameDir, fileops::FileOps& ops, procguard::ProcessLister* lister,
                FolderHold& hold, std::string& why) {
    hold.mutex = tryLockGameFolder(gameDir, why);
    if (!hold.mutex) return false;
    const txengine::OpenResult opened = txengine::Engine::open(ops, gameDir, hold.engine, lister);
    if (opened.kind != 0 || !hold.engine) {
        why = txengine::blockedText(opened);
        hold.engine.reset();
        hold.mutex.reset();
        return false;
    }
    if (std::string blocking = blockingProcessesMessage(gameDir, lister); !blocking.empty()) {
        why = std::move(blocking);
        hold.engine.reset();
        hold.mutex.reset();
        return false;
    }
    return true;
}

// Something exists at the path, without following a link at its end; an
// error other than "not found" counts as present.
bool presentNoFollow(const fs::path& path) {
    platform::FileStatus st;
    const int err = platform::statPath(path, st, platform::Follow::no);
    return err != ENOENT && err != ENOTDIR;
}

}  // namespace

VehicleManager::VehicleManager() = default;

VehicleManager::VehicleManager(fs::path game) { setGameDir(game); }

void VehicleManager::setGameDir(const fs::path& game) {
    gameDir = game;
    modsDir = gamePath(gameDir, "mods");
}

void VehicleManager::scan(const Progress& progress, const std::atomic<bool>& cancel) {
    packs.clear();
    const fs::path dir = dlcpacksDir();
    if (!installer::existsOrThrow(dir)) {
        if (progress) progress(0, 0, trUtf8("The dlcpacks folder was not found"));
        return;
    }
    // Held open: listed through it, and each pack folder opened by its own
    // name in it. A folder that cannot be opened lists as empty.
    int err = 0;
    const platform::UniqueFd parent =
        platform::openPath(dir, platform::Open::read | platform::Open::folder | platform::Open::nonBlocking, err);
    const std::vector<std::string> names =
        parent ? installer::listSubfolderNamesAt(parent.get(), dir) : std::vector<std::string>();
    const std::uint64_t count = names.size();
    for (std::uint64_t i = 0; i < count; ++i) {
        if (cancel.load()) return;
        if (progress) progress(i, count, trUtf8("Scanning: ") + names[i]);
        AddonPack pack = inspectPack(dir / platform::pathFromUtf8(names[i]), parent.get());
        if (pack.isPack) packs.push_back(std::move(pack));
    }
    loadDlcList();
    markEnabled();
    if (progress)
        progress(count, count,
                 trUtf8("Scan complete: ") + std::to_string(packs.size()) + trUtf8(" addon packs found"));
}

void VehicleManager::markEnabled() {
    // A pack is enabled when the list holds dlcPackLine(name) exactly: the
    // names between "dlcpacks:/" and a last "/" of the lines, looked up once each.
    constexpr std::string_view kPrefix = "dlcpacks:/";
    std::unordered_set<std::string_view> listed;
    listed.reserve(dlcList.entries.size());
    for (const DlcList::Entry& entry : dlcList.entries) {
        const std::string_view line = entry.line;
        if (line.size() > kPrefix.size() && line.substr(0, kPrefix.size()) == kPrefix && line.back() == '/')
            listed.insert(line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1));
    }
    for (AddonPack& pack : packs) pack.enabled = listed.count(pack.name) != 0;
}

bool VehicleManager::changeLines(const std::vector<std::string>& names, bool enable) {
    std::vector<std::string> lines;
    lines.reserve(names.size());
    for (const std::string& name : names) lines.push_back(dlcPackLine(name));
    if (!installer::editDlclist(gameDir, lines, enable, lastError)) return false;
    loadDlcList();
    for (AddonPack& pack : packs)
        if (std::find(names.begin(), names.end(), pack.name) != names.end()) pack.enabled = enable;
    return true;
}

bool VehicleManager::setPacksEnabled(const std::vector<std::string>& names, bool enable) {
    lastError.clear();
    fileops::WindowsFileOps systemOps;
    fileops::FileOps& ops = fileOps ? *fileOps : systemOps;
    FolderHold hold;
    if (!holdFolder(gameDir, ops, processLister, hold, lastError)) return false;
    return changeLines(names, enable);
}

bool VehicleManager::setPackEnabled(const std::string& name, bool enable) {
    return setPacksEnabled(std::vector<std::string>{name}, enable);
}

bool VehicleManager::movePackAway(const AddonPack& pack, fs::path& destination, std::string& error) {
    fileops::WindowsFileOps systemOps;
    fileops::FileOps& ops = fileOps ? *fileOps : systemOps;

    // No link on the way, on either side: the pack's dlcpacks folder and the
    // working folder must be real folders of the game folder.
    const fs::path rel = pack.folder.lexically_relative(gameDir);
    const std::string relText = rel.generic_string();
    platform::ResolveOptions strict;
    strict.refuseLinks = true;
    strict.allowNew = false;
    if (relText.empty() || relText.rfind("..", 0) == 0 || !rel.has_parent_path()) {
        error = trUtf8("The addon pack was not found");
        return false;
    }
    const platform::Resolution from = platform::resolvePath(gameDir, rel.parent_path().generic_string(), strict);
    if (from.link && isInLinkedModsFolder(gameDir, relText)) {
        error = modsLinkMessage();
        return false;
    }
    if (!from.ok() || !from.isFolder) {
        error = fileops::describe(fileops::Status(fileops::Op::moveFile, from.ok() ? platform::winError(267) : from.error,
                                                  pack.folder));
        return false;
    }
    platform::ResolveOptions target;
    target.refuseLinks = true;
    target.allowNew = true;
    const platform::Resolution to = platform::resolvePath(gameDir, ".vintrel/removed_addons", target);
    if (!to.ok()) {
        error = fileops::describe(fileops::Status(fileops::Op::createFolder, to.error, gameDir / ".vintrel/removed_addons"));
        return false;
    }
    std::vector<fs::path> created;
    if (fileops::Status st = fileops::createFolders(ops, to.path, &created); !st) {
        error = fileops::describe(st);
        return false;
    }
    // A folder made here must survive a power loss before a pack is moved into it.
    for (const fs::path& folder : created) {
        if (fileops::Status st = ops.flushFolder(folder.parent_path()); !st) {
            error = fileops::describe(st);
            return false;
        }
    }

    // Never over anything: a name taken meanwhile goes on to the next number.
    const fs::path source = from.path / rel.filename();
    const fs::path wanted = to.path / (makeTimestamp() + "_" + pack.name);
    fileops::Status moved;
    for (int attempt = 0; attempt < 16; ++attempt) {
        destination = uniquePath(wanted);
        moved = ops.moveFile(source, destination, false);
        if (moved || !presentNoFollow(destination) || !presentNoFollow(source)) break;
    }
    if (!moved) {
        error = fileops::describe(moved);
        return false;
    }
    // The move is made; flushing both folders makes it durable. A failed flush
    // cannot undo the move, so the pack counts as moved either way.
    ops.flushFolder(source.parent_path());
    ops.flushFolder(to.path);
    return true;
}

bool VehicleManager::removePack(const std::string& name, const Progress& progress, const std::atomic<bool>& cancel) {
    auto report = [&](std::uint64_t done, std::uint64_t total, const std::string& text) {
        if (progress) progress(done, total, text);
    };
    const auto it = std::find_if(packs.begin(), packs.end(), [&](const AddonPack& p) { return p.name == name; });
    if (it == packs.end()) {
        lastError = trUtf8("The addon pack was not found");
        report(0, 0, lastError);
        return false;
    }
    const AddonPack pack = *it;
    // The game's own packs are never moved away, also where no mods folder
    // makes the game's dlcpacks folder the one listed.
    if (installer::baseGamePackNames(gameDir).count(toLower(name)) != 0) {
        lastError = trUtf8("The pack was not removed because it is one of the game's own packs.");
        report(0, 1, lastError);
        return false;
    }

    lastError.clear();
    fileops::WindowsFileOps systemOps;
    fileops::FileOps& ops = fileOps ? *fileOps : systemOps;
    FolderHold hold;
    if (!holdFolder(gameDir, ops, processLister, hold, lastError)) {
        report(0, 1, trUtf8("The pack was not removed: ") + lastError);
        return false;
    }

    // Whether the line is there now: only a line that was there goes back
    // after a failed move.
    const std::string line = dlcPackLine(name);
    DlcList before;
    const bool wasListed = readDlcList(gameDir, before) && before.contains(line);

    if (!changeLines({name}, false)) {
        report(0, 1,
               trUtf8("The pack was not removed because its line in dlclist.xml could not be removed: ") + lastError);
        return false;
    }
    if (cancel.load()) return false;
    report(0, 1, trUtf8("Removing: ") + name);

    fs::path destination;
    std::string error;
    if (!movePackAway(pack, destination, error)) {
        lastError = error;
        if (wasListed) {
            std::string ignored;
            installer::setPackInDlclist(gameDir, line, true, ignored);
        }
        loadDlcList();
        for (AddonPack& p : packs)
            if (p.name == name) p.enabled = dlcList.contains(line);
        report(0, 1, trUtf8("Error while removing: ") + lastError);
        return false;
    }
    packs.erase(std::find_if(packs.begin(), packs.end(), [&](const AddonPack& p) { return p.name == name; }));
    report(1, 1, trUtf8("Removed: ") + name + trUtf8(" (kept in ") + destination.string() + ")");
    return true;
}

std::vector<std::string> VehicleManager::findDuplicateLines() const {
    std::vector<std::string> result;
    DlcList list;
    if (!readDlcList(gameDir, list)) return result;
    std::set<std::string> seen;
    for (const DlcList::Entry& entry : list.entries) {
        if (isBuiltInDlcLine(entry.line)) continue;
        const std::string name = toLower(DlcList::packNameOf(entry.line));
        if (name.empty()) continue;
        if (!seen.insert(name).second) result.push_back(entry.line);
    }
    return result;
}

std::vector<std::string> VehicleManager::findMissingPackLines() const {
    std::vector<std::string> result;
    DlcList list;
    if (!readDlcList(gameDir, list)) return result;
    static constexpr std::string_view kForbidden = "<>:\"|?*";
    const char* const folders[] = {"update/x64/dlcpacks", "mods/update/x64/dlcpacks"};
    for (const DlcList::Entry& entry : list.entries) {
        if (isBuiltInDlcLine(entry.line)) continue;
        const std::string name = DlcList::packNameOf(entry.line);
        if (name.empty() || name == "." || name == "..") continue;
        if (entry.line != dlcPackLine(name)) continue;
        if (name.find_first_of(kForbidden) != std::string::npos) continue;
        bool present = false;
        for (const char* folder : folders) {
            // The file system finds the folder as Windows would: in any letter case.
            if (presentNoFollow(gamePath(gameDir, std::string(folder) + "/" + name))) {
                present = true;
                break;
            }
        }
        if (!present) result.push_back(entry.line);
    }
    return result;
}

std::vector<SpawnNameConflict> VehicleManager::spawnNameConflicts(const std::vector<AddonPack>& list) {
    struct Seen {
        std::string name;
        std::set<std::string> packs;
    };
    std::map<std::string, Seen> byModel;
    for (const AddonPack& pack : list) {
        if (!pack.enabled) continue;
        for (const AddonVehicle& v : pack.vehicles) {
            if (v.modelName.empty()) continue;
            Seen& seen = byModel[toLower(v.modelName)];
            if (seen.name.empty()) seen.name = v.modelName;
            seen.packs.insert(pack.name);
        }
    }
    std::vector<SpawnNameConflict> result;
    for (auto& [key, seen] : byModel)
        if (seen.packs.size() > 1) result.push_back({seen.name, {seen.packs.begin(), seen.packs.end()}});
    return result;
}

namespace {

// The list inside mods/update/update.rpf, else inside update/update.rpf.
bool readArchiveDlcList(const std::filesystem::path& gameDir, DlcList& list) {
    for (const char* rel : {"mods/update/update.rpf", "update/update.rpf"}) {
        const std::filesystem::path archive = gamePath(gameDir, rel);
        // open() takes only a regular file (links followed).
        RpfReader reader;
        if (!reader.open(archive) || reader.isEncrypted()) continue;
        std::vector<std::uint8_t> bytes;
        if (!reader.readFile(kInnerDlcList, bytes)) continue;
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return list.loadFromMemory(text, archive / "common" / "data" / "dlclist.xml");
    }
    return false;
}

}  // namespace

bool VehicleManager::readDlcList(const std::filesystem::path& gameDir, DlcList& list) {
    for (const char* rel : {"mods/update/update.rpf/common/data/dlclist.xml", "mods/common/data/dlclist.xml"}) {
        const std::filesystem::path loose = gamePath(gameDir, rel);
        if (isRegularFollowed(loose)) return list.loadFromFile(loose);
    }
    return readArchiveDlcList(gameDir, list);
}

std::array<std::filesystem::path, 3> VehicleManager::looseDlcListCandidates() const {
    return {
        gamePath(modsDir, "update/update.rpf/common/data/dlclist.xml"),
        gamePath(modsDir, "common/data/dlclist.xml"),
        gamePath(gameDir, "update/update.rpf/common/data/dlclist.xml"),
    };
}

std::filesystem::path VehicleManager::looseDlcListPath() const {
    const std::array<std::filesystem::path, 3> candidates = looseDlcListCandidates();
    for (const auto& c : candidates)
        if (existsAny(c)) return c;
    return candidates[0];
}

bool VehicleManager::loadDlcList() {
    // The first loose list that exists, as looseDlcListPath() finds it.
    for (const std::filesystem::path& loose : looseDlcListCandidates())
        if (existsAny(loose)) return dlcList.loadFromFile(loose);
    // Nothing at all is at the loose lists readDlcList looks for (the first
    // two candidates): only its archives are left.
    return readArchiveDlcList(gameDir, dlcList);
}

std::filesystem::path VehicleManager::dlcpacksDir() const {
    const std::filesystem::path mods = gamePath(modsDir, "update/x64/dlcpacks");
    if (existsAny(mods)) return mods;
    return gamePath(gameDir, "update/x64/dlcpacks");
}
