#pragma once
// File layers for tests, stacked on a real fileops::FileOps:
//
//   ForwardingFileOps  passes every call on; subclasses see each call first
//                      (and may answer it instead) and see its result.
//   FaultyFileOps      fails chosen calls (the N-th call of a slot, or every
//                      call from the N-th on) with a chosen status, and keeps a
//                      log of the calls it saw.
//
// The layer that ends the process is in crash.h, the one that forgets what was
// not flushed in durable_fileops.h.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/fileops.h"

namespace testsupport {

using fileops::Path;
using fileops::Slot;
using fileops::Status;

class ForwardingFileOps : public fileops::FileOps {
public:
    explicit ForwardingFileOps(fileops::FileOps& inner) : inner_(inner) {}

    fileops::FileOps& inner() { return inner_; }

    Status stat(const Path& path, fileops::FileInfo& info) override;
    Status readFile(const Path& path, std::uint64_t maxSize, fileops::Bytes& bytes) override;
    Status listFolder(const Path& folder, std::vector<fileops::DirEntry>& entries) override;
    Status hashFile(const Path& path, const std::atomic<bool>* cancel, Sha256Digest& digest,
                    std::uint64_t* size) override;
    Status writeNewFile(const Path& path, const void* data, std::size_t length) override;
    Status copyFile(const Path& source, const Path& destination, const std::atomic<bool>* cancel,
                    Sha256Digest* digest, std::uint64_t* size) override;
    Status flushFile(const Path& path) override;
    Status moveFile(const Path& source, const Path& destination, bool replace) override;
    Status moveChecked(const Path& source, const Path& destination, bool replace,
                       const fileops::MoveCheck& check) override;
    Status deleteFile(const Path& path) override;
    Status createFolder(const Path& path) override;
    Status removeFolder(const Path& path) override;
    Status flushFolder(const Path& folder) override;
    Status sameVolume(const Path& path, const Path& other, bool& same) override;
    Status volumeInfo(const Path& path, fileops::VolumeInfo& info) override;
    Status freeSpace(const Path& path, std::uint64_t& bytes) override;
    Status checkExclusive(const Path& path) override;
    Status identity(const Path& path, fileops::FileIdentity& id) override;
    Status linkFile(const Path& source, const Path& destination) override;
    Status appendFile(const Path& path, const void* data, std::size_t length) override;

protected:
    // Called before a call is passed on; a status returned here is the call's
    // answer and the inner layer is not called.
    virtual std::optional<Status> before(Slot slot, const Path& path, const Path& path2) { return std::nullopt; }
    // Called after the inner layer answered (not when before() answered).
    virtual void after(Slot slot, const Path& path, const Path& path2, const Status& result) {}
    // Called instead of after() for a move, which also needs the replace flag.
    virtual void afterMove(Slot slot, const Path& source, const Path& destination, bool replace,
                           const Status& result) {
        after(slot, source, destination, result);
    }
    // Called before a move is passed on (after before() let it through).
    virtual void beforeMove(Slot slot, const Path& source, const Path& destination, bool replace) {}

private:
    template <typename Call>
    Status run(Slot slot, const Path& path, const Path& path2, Call&& call);
    Status runMove(Slot slot, const Path& source, const Path& destination, bool replace,
                   const fileops::MoveCheck* check);

    fileops::FileOps& inner_;
};

// One call as FaultyFileOps saw it.
struct CallRecord {
    Slot slot;
    Path path;
    Path path2;
    bool injected = false;  // answered with an injected failure
};

class FaultyFileOps : public ForwardingFileOps {
public:
    explicit FaultyFileOps(fileops::FileOps& inner) : ForwardingFileOps(inner) {}

    // The n-th call (1-based) of `slot` fails with `failure`; with `sticky`
    // every later call of the slot fails too. A failure with an empty path
    // gets the call's paths.
    void failAt(Slot slot, int n, Status failure, bool sticky = false);
    // From the n-th call of any slot on (all calls counted), every call fails
    // with `failure` (by default the "fileops" value 1, a simulated crash).
    void failAllFrom(int n, std::optional<Status> failure = std::nullopt);
    void clearFaults();

    int calls(Slot slot) const;
    int totalCalls() const { return total_; }
    const std::vector<CallRecord>& log() const { return log_; }
    // The slots of the log in order, for tests that check an order of calls.
    std::vector<Slot> slots() const;

protected:
    std::optional<Status> before(Slot slot, const Path& path, const Path& path2) override;

private:
    struct Rule {
        std::optional<Slot> slot;  // empty: every slot, counted together
        int n = 0;
        bool sticky = false;
        Status failure;
    };
    std::mutex lock_;  // calls may come from several threads
    std::vector<Rule> rules_;
    std::vector<CallRecord> log_;
    int counts_[fileops::kSlotCount + 1] = {};
    int total_ = 0;
};

// The Windows error number a status carries, or -1 when its code is of another category.
int winErrorOf(const Status& status);
// Whether a status carries the given value of the "fileops" category.
bool hasFileopsValue(const Status& status, fileops::Errc value);

// A fresh folder on a volume other than the system temp folder's (/dev/shm,
// a memory file system), removed with its contents at the end; `available()`
// is false when there is no such volume here.
class OtherVolumeDir {
public:
    OtherVolumeDir();
    ~OtherVolumeDir();
    OtherVolumeDir(const OtherVolumeDir&) = delete;
    OtherVolumeDir& operator=(const OtherVolumeDir&) = delete;
    bool available() const { return !path_.empty(); }
    const Path& path() const { return path_; }

private:
    Path path_;
};

// The operation code a slot reports.
std::int32_t opOfSlot(Slot slot);

// A simulated crash: the "fileops" value 1.
Status simulatedCrash();

}  // namespace testsupport
