// "_restore_not_finished.txt": the notice that a full restore did not finish.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/pathrules.h"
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
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return false;
    if (platform::writeAll(fd.get(), text.data(), text.size())) return false;
    // On the disk before the first game file changes.
    if (platform::fsyncFd(fd.get())) return false;
    return ::close(fd.release()) == 0;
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

void SnapshotManager::clearPendingRestore() const { ::unlink(pendingRestorePath().c_str()); }
