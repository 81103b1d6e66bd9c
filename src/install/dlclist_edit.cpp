/*
 * Adds lines to or takes lines out of a game folder's effective dlclist.xml, whether that is a
 * loose file or sits inside the mods copy of update.rpf. Both editing routes read the list under
 * the folder lock, work out which lines differ, refuse places that must not be written, back up,
 * change the list in memory and then save. editDlclist stops at the first problem and reports it
 * as text, while removePacksFromDlclist hands back the lines it had to leave. The lock is a local
 * object, so it is held until the function returns, after the save.
 */
#include "install/dlclist_edit.h"

#include <algorithm>
#include <system_error>

#include "foundation/folder_mutex.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "install/vehicle_manager.h"
#include "platform/durable.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "rpf/rpf_replace.h"

namespace installer {
namespace {

// Compares the files themselves and not the path text, so another letter case or a link still
// matches. A missing mods archive gives false, which editDlclist treats as a refusal.
bool sameAsModsUpdateRpf(const std::filesystem::path& gameDir, const DlcList& list) {
    return list.fromArchive && sameExistingFile(list.archivePath(), gamePath(gameDir, "mods/update/update.rpf"));
}

}  // namespace

std::filesystem::path dlclistBackupFolder(const std::filesystem::path& gameDir) {
    return gamePath(gameDir, ".vintrel/dlclist_backups");
}

bool backupDlclist(const std::filesystem::path& gameDir) {
    // The working folder must be a real folder of the game folder: a link on
    // the way could send the backup anywhere.
    platform::ResolveOptions options;
    options.refuseLinks = true;
    // The folder is missing before the first backup, so new components have to be accepted here;
    // create_directories makes them below.
    options.allowNew = true;
    const platform::Resolution r = platform::resolvePath(gameDir, ".vintrel/dlclist_backups", options);
    if (!r.ok()) return false;
    std::error_code ec;
    std::filesystem::create_directories(r.path, ec);
    if (ec) return false;
    platform::FileStatus st;
    // Looked at again after creation and without following a link, so that only a real folder
    // receives the backup.
    if (platform::statPath(r.path, st, platform::Follow::no) != 0 || !st.isFolder()) return false;
    DlcList list;
    // Reads the list anew instead of taking the caller's, so the backup holds what is stored now.
    // It must therefore run before the changed list is saved.
    if (!VehicleManager::readDlcList(gameDir, list)) return false;
    // The file's bytes as they are, so that the backup can stand in for it.
    const std::filesystem::path target = uniquePath(r.path / ("dlclist_" + makeTimestamp() + ".xml"));
    platform::DurableWriteOptions write;
    // Keeps an earlier backup from being overwritten if the name chosen by uniquePath has been
    // taken in the meantime.
    write.replace = platform::Replace::no;
    return !platform::writeFileDurably(target, list.bytes, write);
}

bool writeDlclistToUpdateRpf(DlcList& list, std::string& error) {
    // The list is rendered in memory; no temporary file is needed.
    std::string text;
    if (!list.render(text)) {
        error = trUtf8("Could not create dlclist.xml");
        return false;
    }
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (!rpf::replaceInPlace(list.archivePath(), "common/data/dlclist.xml", bytes, error)) return false;
    // Only after the archive was replaced: on failure the list must go on standing for the bytes
    // it was read from.
    list.keepSaved(std::move(text));
    return true;
}

bool editDlclist(const std::filesystem::path& gameDir, const std::vector<std::string>& lines, bool add,
                 std::string& error) {
    error.clear();
    const std::unique_ptr<FolderLock> lock = tryLockGameFolder(gameDir, error);
    if (!lock) return false;
    DlcList list;
    if (!VehicleManager::readDlcList(gameDir, list)) {
        error = trUtf8("dlclist.xml was not found. With OpenIV, copy update.rpf to mods/update first.");
        return false;
    }
    std::vector<std::string> toChange;
    for (const std::string& line : lines) {
        // Skips lines already in the wanted state: with add = true those present, with add = false
        // those absent.
        if (list.contains(line) == add) continue;
        if (std::find(toChange.begin(), toChange.end(), line) == toChange.end()) toChange.push_back(line);
    }
    // Comes before the refusals, so a request that is already met succeeds even for a list in the
    // game's own archive, and no needless backup is made.
    if (toChange.empty()) return true;
    if (isInLinkedModsFolder(gameDir, list.path.lexically_relative(gameDir).generic_string())) {
        error = modsLinkMessage();
        return false;
    }
    if (list.fromArchive && !sameAsModsUpdateRpf(gameDir, list)) {
        error = trUtf8(
            "dlclist.xml is inside the game's own update.rpf, which this program never changes. With OpenIV, copy "
            "update.rpf to mods/update first.");
        return false;
    }
    if (!backupDlclist(gameDir)) {
        error = trUtf8("The current dlclist.xml could not be backed up, so it was not changed.");
        return false;
    }
    for (const std::string& line : toChange) {
        // The changes stay in this local list until the save below, so giving up halfway leaves
        // the stored file as it was.
        const bool done = add ? list.add(line, true) : list.remove(line);
        if (!done) {
            error = trUtf8("The line could not be changed in dlclist.xml: ") + line;
            return false;
        }
    }
    if (list.fromArchive) return writeDlclistToUpdateRpf(list, error);
    if (!list.saveLoose()) {
        error = trUtf8("Could not save dlclist.xml");
        return false;
    }
    return true;
}

bool setPackInDlclist(const std::filesystem::path& gameDir, const std::string& line, bool add, std::string& error) {
    return editDlclist(gameDir, std::vector<std::string>{line}, add, error);
}

std::vector<std::string> removePacksFromDlclist(const std::filesystem::path& gameDir,
                                                const std::vector<std::string>& lines, std::string& lockProblem) {
    lockProblem.clear();
    if (lines.empty()) return {};
    std::string why;
    // A failed lock is not reported yet. The list is read first, because without any of the lines
    // in it there is nothing to do and no problem to tell.
    const std::unique_ptr<FolderLock> lock = tryLockGameFolder(gameDir, why);
    DlcList list;
    if (!VehicleManager::readDlcList(gameDir, list)) return {};
    std::vector<std::string> kept;
    for (const std::string& line : lines)
        if (list.contains(line)) kept.push_back(line);
    if (kept.empty()) return {};
    // Another run changes this folder now, or the lock folder cannot be
    // used: the lines stay, and the caller says why.
    if (!lock) {
        lockProblem = std::move(why);
        return kept;
    }
    if (list.fromArchive && !list.isModsUpdateRpf(gameDir)) return kept;
    if (isInLinkedModsFolder(gameDir, list.path.lexically_relative(gameDir).generic_string())) return kept;
    if (!backupDlclist(gameDir)) return kept;
    for (const std::string& line : kept) list.remove(line);
    if (list.fromArchive) {
        std::string error;
        // When the write fails, all lines are handed back, since none of the removals counts as
        // saved.
        return writeDlclistToUpdateRpf(list, error) ? std::vector<std::string>{} : kept;
    }
    return list.saveLoose() ? std::vector<std::string>{} : kept;
}

}  // namespace installer
