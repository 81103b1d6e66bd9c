/*
 * Offers known log files for clearing and later moves the chosen ones away, in two separate calls
 * with no state kept between them. preview() gathers entries through listKnownLogs(), and clear()
 * takes such entries back and compares the size and modification time they carry with the file as
 * it is by then. Both ask knownLog() about each name, so the table in knownLogs() decides what can
 * be shown and what can be moved. A problem that stops a whole call goes into `error`, one that
 * concerns a single file into `left` with its reason.
 */
#include "diagnostics/logclean.h"


#include <algorithm>
#include <cctype>
#include <cerrno>

#include "diagnostics/recyclebin.h"
#include "foundation/message.h"
#include "foundation/procguard.h"
#include "platform/fs.h"
#include "platform/folder_entries.h"
#include "platform/documents.h"
#include "platform/fd.h"
#include "platform/pathrules.h"

namespace logclean {

namespace {

// A path that cannot be looked up counts as not a link, so a false result does not show that
// anything is there.
bool isLink(const std::filesystem::path& path) {
    platform::FileStatus st;
    return platform::statPath(path, st, platform::Follow::no) == 0 && st.isLink();
}

// Follows links, unlike isLink: a link that leads to a folder passes.
bool isFolder(const std::filesystem::path& path) {
    platform::FileStatus st;
    return platform::statPath(path, st, platform::Follow::yes) == 0 && st.isFolder();
}

std::int64_t mtimeOf(const platform::FileStatus& st) { return st.modifiedNs; }

}  // namespace

// Both names are lowered first, so the comparisons below can be plain byte comparisons.
bool KnownLog::matches(const std::string& candidate) const {
    const std::string name = platform::asciiLower(candidate);
    const std::string own = platform::asciiLower(fileName);
    if (name == own) return true;
    if (!numberedCopies) return false;
    const std::size_t dot = own.find('.');
    if (dot == std::string::npos) return false;
    const std::string stem = own.substr(0, dot);
    const std::string rest = own.substr(dot);
    // The exact length is checked first, which keeps every index below inside `name`. For
    // "launcher.log" the stem has 8 characters and the rest 4, so a copy must have 15:
    // "launcher.03.log" fits, while "launcher.3.log" with 14 and "launcher.003.log" with 16 do
    // not.
    if (name.size() != stem.size() + 3 + rest.size()) return false;
    return name.compare(0, stem.size(), stem) == 0 && name[stem.size()] == '.' &&
           std::isdigit(static_cast<unsigned char>(name[stem.size() + 1])) &&
           std::isdigit(static_cast<unsigned char>(name[stem.size() + 2])) &&
           name.compare(stem.size() + 3, rest.size(), rest) == 0;
}

// The columns are file name, owner, location and whether numbered copies count. The table is built
// on the first call and shared afterwards.
const std::vector<KnownLog>& knownLogs() {
    static const std::vector<KnownLog> logs = {
        {"RagePluginHook.log", "RAGE Plugin Hook / Corvane", Location::GameFolder, false},
        {"ScriptHookV.log", "Script Hook V", Location::GameFolder, false},
        {"ScriptHookVDotNet.log", "Script Hook V .NET", Location::GameFolder, false},
        {"asiloader.log", "ASI Loader", Location::GameFolder, false},
        {"ELS.log", "ELS", Location::GameFolder, false},
        {"launcher.log", "Rockstar Games Launcher", Location::LauncherFolder, true},
        {"prelauncher.log", "Rockstar Games Launcher", Location::LauncherFolder, false},
    };
    return logs;
}

// The location has to match along with the name, so a "launcher.log" lying in the game folder is
// not a known log.
std::optional<KnownLog> knownLog(Location location, const std::string& fileName) {
    for (const KnownLog& log : knownLogs())
        if (log.location == location && log.matches(fileName)) return log;
    return std::nullopt;
}

std::filesystem::path launcherLogFolder(const std::filesystem::path& gameFolder) {
    const std::filesystem::path documents = platform::documentsFolder(gameFolder);
    // Without this check an empty path joined with the names below would become a path relative to
    // the current folder.
    if (documents.empty()) return {};
    const std::filesystem::path folder = documents / "Rockstar Games" / "Launcher";
    return isFolder(folder) ? folder : std::filesystem::path();
}

FileInfo fileInfo(const std::filesystem::path& path) {
    FileInfo info;
    platform::FileStatus st;
    // Any failed lookup leaves `exists` false with the other fields at their defaults. clear()
    // relies on this both before a move and after it.
    if (platform::statPath(path, st, platform::Follow::no) != 0) return info;
    info.exists = true;
    info.ordinary = !st.isFolder() && !st.isLink();
    info.size = st.size;
    info.lastWrite = mtimeOf(st);
    return info;
}

// Appends to `preview` and adds to its total while the listing runs. When it returns false, rows
// found before the failure are still in there, so the caller has to discard them.
bool listKnownLogs(const std::filesystem::path& folder, Location location, Preview& preview) {
    platform::UniqueFd fd;
    if (platform::openFolderNoFollow(platform::currentFolder, folder, fd)) return false;
    const int err = platform::forEachFolderEntry(fd.get(), [&](std::string_view entry, platform::FileType) {
        const std::string name(entry);
        const auto row = knownLog(location, name);
        if (!row) return;
        platform::FileStatus st;
        // The lookup goes through the open folder, so it concerns the folder being listed even if
        // its path changes meanwhile. A file that vanishes between listing and lookup is skipped.
        if (platform::statAt(fd.get(), name, st, platform::Follow::no) != 0) return;
        if (st.isFolder() || st.isLink()) return;
        Entry e;
        e.fileName = name;
        e.owner = row->owner;
        e.location = location;
        e.path = folder / name;
        e.size = st.size;
        e.lastWrite = mtimeOf(st);
        e.preselected = location == Location::GameFolder;
        preview.totalBytes += e.size;
        preview.entries.push_back(std::move(e));
    });
    const bool ok = err == 0;
    return ok;
}

Preview preview(const std::filesystem::path& gameFolder, const std::filesystem::path& launcherFolder) {
    Preview result;
    if (gameFolder.empty() || !isFolder(gameFolder)) {
        result.error = trUtf8("The game folder does not exist.");
        return result;
    }
    if (!listKnownLogs(gameFolder, Location::GameFolder, result)) {
        // `result` may already hold rows from the part that was read, so a fresh Preview carries
        // the error.
        Preview failed;
        failed.error = trUtf8("The game folder could not be read.");
        return failed;
    }
    if (!launcherFolder.empty() && isFolder(launcherFolder)) {
        // The launcher's rows are collected apart and merged after a complete listing. If that
        // listing fails, the game folder's rows are still returned, with no error set.
        Preview launcher;
        if (listKnownLogs(launcherFolder, Location::LauncherFolder, launcher)) {
            for (Entry& e : launcher.entries) result.entries.push_back(std::move(e));
            result.totalBytes += launcher.totalBytes;
        }
    }
    // Game folder entries come first, then names in byte order, where capitals precede small
    // letters: "ELS.log" stands before "asiloader.log".
    std::stable_sort(result.entries.begin(), result.entries.end(), [](const Entry& a, const Entry& b) {
        if (a.location != b.location) return a.location == Location::GameFolder;
        return a.fileName < b.fileName;
    });
    return result;
}

// Nothing is moved if no entry was chosen or a blocking message comes back. After that each chosen
// entry is handled by itself and ends up in either `moved` or `left`. `blockingCheck` and `mover`
// replace the built-in check and the move to the Recycle Bin when they are given.
ClearResult clear(const std::filesystem::path& gameFolder, const std::filesystem::path& launcherFolder,
                  const std::vector<Entry>& chosen, const BlockingCheck& blockingCheck, const Mover& mover) {
    ClearResult result;
    if (chosen.empty()) {
        result.error = trUtf8("No log files were chosen.");
        return result;
    }
    // The check for blocking processes concerns the game folder, so a choice of launcher logs
    // alone skips it.
    const bool anyInGame = std::any_of(chosen.begin(), chosen.end(),
                                       [](const Entry& e) { return e.location == Location::GameFolder; });
    if (anyInGame) {
        const std::string message = blockingCheck ? blockingCheck(gameFolder) : blockingProcessesMessage(gameFolder);
        if (!message.empty()) {
            result.error = message;
            return result;
        }
    }
    for (const Entry& entry : chosen) {
        auto leave = [&](const std::string& reason) { result.left.emplace_back(entry.fileName, reason); };
        const std::filesystem::path& folder =
            entry.location == Location::LauncherFolder ? launcherFolder : gameFolder;
        const std::string& name = entry.fileName;
        // The path is rebuilt from folder and name, and entry.path is not used. Refusing
        // separators, colons and dot names keeps the joined path directly inside the folder, and
        // knownLog() then limits it to the table.
        if (folder.empty() || name.empty() || name.find_first_of("\\/:") != std::string::npos || name == "." ||
            name == ".." || !knownLog(entry.location, name)) {
            leave(trUtf8("not one of the known log files"));
            continue;
        }
        if (isLink(folder)) {
            leave(trUtf8("the folder is a link"));
            continue;
        }
        const std::filesystem::path path = folder / name;
        const FileInfo info = fileInfo(path);
        if (!info.exists) {
            leave(trUtf8("the file is no longer there"));
            continue;
        }
        if (!info.ordinary) {
            leave(trUtf8("the file is no longer an ordinary file"));
            continue;
        }
        // A log that had 100 bytes in the preview and has 140 now was written to since, so it
        // stays. Equal size with another modification time is treated the same way.
        if (info.size != entry.size || info.lastWrite != entry.lastWrite) {
            leave(trUtf8("the file has changed since it was shown"));
            continue;
        }
        std::string reason;
        bool ok = false;
        if (mover) {
            ok = mover(path, reason);
        } else {
            const recyclebin::MoveResult moved = recyclebin::moveToRecycleBin(path);
            reason = moved.reason;
            // This outcome is listed under `left` with the bin's own reason, so the general text
            // about a failed move further down does not replace it.
            if (moved.outcome == recyclebin::Outcome::Removed) {
                leave(reason);
                continue;
            }
            ok = moved.outcome == recyclebin::Outcome::Moved;
        }
        // Success needs both the mover's word and the file's absence; if the file is still at its
        // path, it goes to `left`. The size comes from the lookup before the move, as the file can
        // no longer be asked.
        if (ok && !fileInfo(path).exists) {
            result.moved.push_back(name);
            result.movedBytes += info.size;
            continue;
        }
        leave(reason.empty() ? trUtf8("the file could not be moved to the Trash") : reason);
    }
    return result;
}

}  // namespace logclean
