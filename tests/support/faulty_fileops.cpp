/*
 * Wraps a file layer so that tests can watch, answer or fail its calls. Each operation goes
 * through run(), or runMove() for the two moves, which asks before(), calls the inner layer and
 * then reports the result to the after hook. FaultyFileOps overrides before() to count and log the
 * call and match it against its rules; an injected status keeps the call from the inner layer.
 * Further helpers read error codes from a status and offer a folder on a second volume.
 */
#include "support/faulty_fileops.h"

#include "platform/fs.h"
#include "platform/winerror.h"
#include "support/tempdir.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace testsupport {

// A status from before() ends the call at once: neither the inner layer nor after() runs, so a
// subclass that tracks changes in after() does not record one that never happened.
template <typename Call>
Status ForwardingFileOps::run(Slot slot, const Path& path, const Path& path2, Call&& call) {
    if (auto answer = before(slot, path, path2)) return *answer;
    Status result = call();
    after(slot, path, path2, result);
    return result;
}

// A null check selects moveFile(), otherwise the check goes on to moveChecked(). beforeMove() runs
// only once before() has let the call through, so what it sets aside is matched by an afterMove(),
// barring an exception.
Status ForwardingFileOps::runMove(Slot slot, const Path& source, const Path& destination, bool replace,
                                  const fileops::MoveCheck* check) {
    if (auto answer = before(slot, source, destination)) return *answer;
    beforeMove(slot, source, destination, replace);
    Status result = check ? inner_.moveChecked(source, destination, replace, *check)
                          : inner_.moveFile(source, destination, replace);
    afterMove(slot, source, destination, replace, result);
    return result;
}

Status ForwardingFileOps::stat(const Path& path, fileops::FileInfo& info) {
    // The output is reset before run(), because an injected answer skips the inner call and the
    // caller would otherwise see values left from an earlier use. Other methods here reset theirs
    // for the same reason.
    info = {};
    return run(Slot::stat, path, {}, [&] { return inner_.stat(path, info); });
}
Status ForwardingFileOps::readFile(const Path& path, std::uint64_t maxSize, fileops::Bytes& bytes) {
    bytes.clear();
    return run(Slot::readFile, path, {}, [&] { return inner_.readFile(path, maxSize, bytes); });
}
Status ForwardingFileOps::listFolder(const Path& folder, std::vector<fileops::DirEntry>& entries) {
    entries.clear();
    return run(Slot::listFolder, folder, {}, [&] { return inner_.listFolder(folder, entries); });
}
Status ForwardingFileOps::hashFile(const Path& path, const std::atomic<bool>* cancel, Sha256Digest& digest,
                                   std::uint64_t* size) {
    if (size) *size = 0;
    return run(Slot::hashFile, path, {}, [&] { return inner_.hashFile(path, cancel, digest, size); });
}
Status ForwardingFileOps::writeNewFile(const Path& path, const void* data, std::size_t length) {
    return run(Slot::writeNewFile, path, {}, [&] { return inner_.writeNewFile(path, data, length); });
}
Status ForwardingFileOps::copyFile(const Path& source, const Path& destination, const std::atomic<bool>* cancel,
                                   Sha256Digest* digest, std::uint64_t* size) {
    if (size) *size = 0;
    return run(Slot::copyFile, source, destination,
               [&] { return inner_.copyFile(source, destination, cancel, digest, size); });
}
Status ForwardingFileOps::flushFile(const Path& path) {
    return run(Slot::flushFile, path, {}, [&] { return inner_.flushFile(path); });
}
Status ForwardingFileOps::moveFile(const Path& source, const Path& destination, bool replace) {
    return runMove(Slot::moveFile, source, destination, replace, nullptr);
}
Status ForwardingFileOps::moveChecked(const Path& source, const Path& destination, bool replace,
                                      const fileops::MoveCheck& check) {
    return runMove(Slot::moveChecked, source, destination, replace, &check);
}
Status ForwardingFileOps::deleteFile(const Path& path) {
    return run(Slot::deleteFile, path, {}, [&] { return inner_.deleteFile(path); });
}
Status ForwardingFileOps::createFolder(const Path& path) {
    return run(Slot::createFolder, path, {}, [&] { return inner_.createFolder(path); });
}
Status ForwardingFileOps::removeFolder(const Path& path) {
    return run(Slot::removeFolder, path, {}, [&] { return inner_.removeFolder(path); });
}
Status ForwardingFileOps::flushFolder(const Path& folder) {
    return run(Slot::flushFolder, folder, {}, [&] { return inner_.flushFolder(folder); });
}
Status ForwardingFileOps::sameVolume(const Path& path, const Path& other, bool& same) {
    same = false;
    return run(Slot::sameVolume, path, other, [&] { return inner_.sameVolume(path, other, same); });
}
Status ForwardingFileOps::volumeInfo(const Path& path, fileops::VolumeInfo& info) {
    info = {};
    return run(Slot::volumeInfo, path, {}, [&] { return inner_.volumeInfo(path, info); });
}
Status ForwardingFileOps::freeSpace(const Path& path, std::uint64_t& bytes) {
    bytes = 0;
    return run(Slot::freeSpace, path, {}, [&] { return inner_.freeSpace(path, bytes); });
}
Status ForwardingFileOps::checkExclusive(const Path& path) {
    return run(Slot::checkExclusive, path, {}, [&] { return inner_.checkExclusive(path); });
}
Status ForwardingFileOps::identity(const Path& path, fileops::FileIdentity& id) {
    id = {};
    return run(Slot::identity, path, {}, [&] { return inner_.identity(path, id); });
}
Status ForwardingFileOps::linkFile(const Path& source, const Path& destination) {
    return run(Slot::linkFile, source, destination, [&] { return inner_.linkFile(source, destination); });
}
Status ForwardingFileOps::appendFile(const Path& path, const void* data, std::size_t length) {
    return run(Slot::appendFile, path, {}, [&] { return inner_.appendFile(path, data, length); });
}

// ---------------------------------------------------------------------------

OtherVolumeDir::OtherVolumeDir() {
    // The Linux shared-memory file system; where there is none, no second volume.
    const std::filesystem::path candidate = makeUniqueFolder("/dev/shm");
    std::error_code ec;
    // path_ stays empty on this and the next early return, which available() reports as no second
    // volume.
    if (candidate.empty()) return;
    platform::FileStatus a, b;
    // The device numbers decide, not the paths, since /dev/shm and the temp folder can lie on one
    // file system. A failed status query counts as no second volume as well.
    if (platform::statPath(candidate, a) != 0 || platform::statPath(std::filesystem::temp_directory_path(), b) != 0 ||
        a.device == b.device) {
        std::filesystem::remove(candidate, ec);
        return;
    }
    path_ = candidate;
}

OtherVolumeDir::~OtherVolumeDir() {
    std::error_code ec;
    if (!path_.empty()) testsupport::removeAll(path_, ec);
}

// An error number means something only within its category, so the category is compared before the
// value is handed out.
int winErrorOf(const Status& status) {
    return status.code.category() == platform::windowsCategory() ? status.code.value() : -1;
}

bool hasFileopsValue(const Status& status, fileops::Errc value) {
    return status.code.category() == fileops::category() && status.code.value() == static_cast<int>(value);
}

std::int32_t opOfSlot(Slot slot) {
    using fileops::Op;
    switch (slot) {
        case Slot::stat: return static_cast<std::int32_t>(Op::stat);
        case Slot::readFile: return static_cast<std::int32_t>(Op::readFile);
        case Slot::listFolder: return static_cast<std::int32_t>(Op::listFolder);
        case Slot::hashFile: return static_cast<std::int32_t>(Op::hashFile);
        case Slot::writeNewFile: return static_cast<std::int32_t>(Op::writeNewFile);
        case Slot::copyFile: return static_cast<std::int32_t>(Op::copyFile);
        case Slot::flushFile: return static_cast<std::int32_t>(Op::flushFile);
        case Slot::moveFile: return static_cast<std::int32_t>(Op::moveFile);
        case Slot::moveChecked: return static_cast<std::int32_t>(Op::moveChecked);
        case Slot::deleteFile: return static_cast<std::int32_t>(Op::deleteFile);
        case Slot::createFolder: return static_cast<std::int32_t>(Op::createFolder);
        case Slot::removeFolder: return static_cast<std::int32_t>(Op::removeFolder);
        case Slot::flushFolder: return static_cast<std::int32_t>(Op::flushFolder);
        case Slot::sameVolume: return static_cast<std::int32_t>(Op::sameVolume);
        case Slot::volumeInfo: return static_cast<std::int32_t>(Op::volumeInfo);
        case Slot::freeSpace: return static_cast<std::int32_t>(Op::freeSpace);
        case Slot::checkExclusive: return static_cast<std::int32_t>(Op::checkExclusive);
        case Slot::identity: return static_cast<std::int32_t>(Op::identity);
        // A link reports the code of a copy and an append that of a new file, so op alone does not
        // tell them apart; the slot does.
        case Slot::linkFile: return static_cast<std::int32_t>(Op::copyFile);
        case Slot::appendFile: return static_cast<std::int32_t>(Op::writeNewFile);
    }
    return 0;
}

Status simulatedCrash() { return Status(0, fileops::makeErrorCode(fileops::Errc::simulatedCrash)); }

// Rules add up, and when several match a call the one added first supplies the failure.
void FaultyFileOps::failAt(Slot slot, int n, Status failure, bool sticky) {
    rules_.push_back(Rule{slot, n, sticky, std::move(failure)});
}

void FaultyFileOps::failAllFrom(int n, std::optional<Status> failure) {
    // The empty slot makes the rule count calls of every slot: on a fresh layer failAllFrom(3)
    // lets two calls through and fails the third and all later ones, until clearFaults().
    rules_.push_back(Rule{std::nullopt, n, true, failure ? *failure : simulatedCrash()});
}

// Counters and log are kept, so a later rule still counts from the first call: after 5 writes,
// failAt(Slot::writeNewFile, 6, ...) hits the next one.
void FaultyFileOps::clearFaults() { rules_.clear(); }

int FaultyFileOps::calls(Slot slot) const { return counts_[static_cast<int>(slot)]; }

std::vector<Slot> FaultyFileOps::slots() const {
    std::vector<Slot> out;
    for (const auto& c : log_) out.push_back(c.slot);
    return out;
}

std::optional<Status> FaultyFileOps::before(Slot slot, const Path& path, const Path& path2) {
    std::lock_guard<std::mutex> guard(lock_);
    // Counting comes before the rules, so failed calls count too. With failAt(Slot::flushFile, 2,
    // ...) the first flush passes, the second fails and the third passes again unless the rule is
    // sticky.
    const int slotCount = ++counts_[static_cast<int>(slot)];
    const int totalCount = ++total_;
    log_.push_back(CallRecord{slot, path, path2, false});
    for (const auto& rule : rules_) {
        // 0 marks a rule for another slot; real counts start at 1, as both counters were raised
        // above.
        const int count = rule.slot ? (*rule.slot == slot ? slotCount : 0) : totalCount;
        if (count == 0) continue;
        if (count == rule.n || (rule.sticky && count > rule.n)) {
            // A copy, so that filling in op and paths for this call leaves the rule unchanged for
            // the next one.
            Status failure = rule.failure;
            if (failure.op == 0) failure.op = opOfSlot(slot);
            if (failure.path.empty()) {
                failure.path = path;
                failure.path2 = path2;
            }
            // The last entry is this call's, because the lock has been held since it was added.
            log_.back().injected = true;
            return failure;
        }
    }
    return std::nullopt;
}

}  // namespace testsupport
