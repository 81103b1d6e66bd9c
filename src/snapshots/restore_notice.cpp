// "_restore_not_finished.txt": the notice that a full restore did not finish.
#include <cstdlib>
#include <fstream>
#include <unordered_set>

#include "foundation/fileops.h"
#include "foundation/folder_mutex.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "snapshots/copy_workers.h"
#include "snapshots/manifest.h"
#include "snapshots/snapshot_internal.h"
#include "snapshots/snapshot_manager.h"

namespace {

// A Latin-1 text as UTF-8 (the code page older versions may have written).
std::string latin1ToUtf8(const std::string& text) {
    std::string out;
    for (char c : text) platform::appendUtf8(out, static_cast<unsigned char>(c));
    return out;
}

// A snapshot name read from the notice: UTF-8 (or converted), and only a name
// that passes the snapshot name rules; anything else reads as empty.
std::string noticeName(const std::string& value) {
    const std::string name = platform::isValidUtf8(value) ? value : latin1ToUtf8(value);
    if (name.empty() || !snapshotNameRefusal(name).empty()) return {};
    return name;
}

}  // namespace

std::filesystem::path SnapshotManager::pendingRestorePath() const {
    return snapshotDir / "_restore_not_finished.txt";
}

bool writeRestoreNotice(const SnapshotManager& store, const PendingRestore& notice) {
    std::string text =
        "# Vintrel: a snapshot restore that did not finish. Delete this file when the game folder has been dealt "
        "with.\n";
    text += "snapshot=" + notice.snapshot + "\n";
    text += "safety=" + notice.safety + "\n";
    text += "state=" + notice.state + "\n";
    text += "started=" + notice.started + "\n";
    text += "game=" + notice.game + "\n";
    text += "failures=" + std::to_string(notice.failures) + "\n";
    const std::filesystem::path path = store.pendingRestorePath();
    int err = 0;
    platform::UniqueFd fd = platform::openPath(
        path, platform::Open::write | platform::Open::create | platform::Open::truncate | platform::Open::noFollow,
        err, 0644);
    if (!fd) return false;
    if (platform::writeAll(fd.get(), text.data(), text.size())) return false;
    // On the disk before the first game file changes.
    if (platform::fsyncFd(fd.get())) return false;
    return platform::closeFdChecked(fd.release()) == 0;
}

PendingRestore SnapshotManager::readPendingRestore() const {
    PendingRestore notice;
    if (!snapshot_detail::isRegularTarget(pendingRestorePath())) return notice;
    std::ifstream in(pendingRestorePath(), std::ios::binary);
    if (!in) return notice;
    notice.exists = true;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "snapshot") notice.snapshot = noticeName(value);
        else if (key == "safety") notice.safety = noticeName(value);
        else if (key == "state") notice.state = value;
        else if (key == "started") notice.started = value;
        else if (key == "game") notice.game = value;
        else if (key == "failures") {
            std::size_t i = 0;
            while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
            std::uint64_t n = 0;
            bool any = false;
            for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
                any = true;
                n = n * 10 + static_cast<unsigned>(value[i] - '0');
            }
            notice.failures = any ? n : 0;
        }
    }
    if (notice.state.empty()) notice.state = "running";
    return notice;
}

void SnapshotManager::clearPendingRestore() const { platform::removeFile(pendingRestorePath()); }

bool SnapshotManager::removeRestoreSideFiles() const {
    const PendingRestore notice = readPendingRestore();
    if (!notice.exists || notice.snapshot.empty() || std::filesystem::path(notice.game) != gameDir) return true;
    // A restore that runs now holds the mutex; its side files are its own.
    std::string why;  // busy or a faulty lock folder: the side files stay until a later look
    const std::unique_ptr<FolderLock> lock = tryLockGameFolder(gameDir, why);
    if (!lock) return false;
    ManifestMap manifest;
    if (!readManifest(snapshotDir / notice.snapshot / "snapshot.manifest", manifest)) return false;
    std::unordered_set<std::string> saved;
    saved.reserve(manifest.size());
    for (const auto& item : manifest) saved.insert(pathKey(item.first));
    std::vector<ScannedFile> files;
    std::vector<std::string> problems, sideFiles;
    scanGameFolder(gameDir, IgnoreRules{}, files, problems, &sideFiles);
    bool all = problems.empty();
    constexpr std::size_t suffix = std::string_view(".vintrel_tmp").size();
    for (const std::string& rel : sideFiles) {
        // The restore's side file is the game file's name, as found on the
        // disk, with the suffix: the rest of the name is a file it restores.
        if (!saved.count(pathKey(std::string_view(rel).substr(0, rel.size() - suffix)))) continue;
        if (!ops().deleteFile(gameDir / rel)) all = false;
    }
    return all;
}

void SnapshotManager::dismissPendingRestore() const {
    removeRestoreSideFiles();
    clearPendingRestore();
}
