#pragma once
// Targeted safety snapshots of guarded changes: proven copies of the files one
// transaction replaces or removes, kept in "_repair" of the snapshot folder as
// one folder per transaction with its sealed records "owner.json" and
// "repair.json"; making one, reading and proving it, the gate in front of the
// transaction engine, listing and pruning.
//
// Everything below "_repair" is reached through held folder descriptors
// (openat with O_NOFOLLOW | O_DIRECTORY from "/" down); the file layer is
// handed "/proc/self/fd/<held folder>/<name>" paths, so a folder on the way
// that is renamed or swapped for a link afterwards cannot redirect it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/fileops.h"
#include "foundation/status.h"
#include "txn/txengine.h"

namespace safetysnap {

using Path = std::filesystem::path;
using Json = nlohmann::json;

// Largest record file a reader loads.
inline constexpr std::uint64_t kRecordLimit = 4194304;
// Valid records nest three levels; anything deeper is damaged.
inline constexpr std::size_t kRecordDepth = 8;

struct ApprovalIdentity {
    std::string installation;  // 64 hex digits, either case
    std::string approval;      // 64 hex digits, either case
};

// ---- records ----
Path repairFolder(const Path& snapshotFolder);
// Adds "checksum" to the object and returns the file text; "" when the object
// holds text that is not valid UTF-8.
std::string serializeWithChecksum(Json& object);
Json buildOwner(const std::string& transaction, const std::string& installation, std::int64_t created,
                const std::vector<std::string>& files);
std::string textSha256Hex(const std::string& text);
std::string upperCaseKey(const std::string& path);
bool isSha256Hex(const std::string& text);
std::string planDigest(const txengine::Plan& plan);
// The canonical text the digest is taken of.
std::string planText(const txengine::Plan& plan);

// ---- reading ----
struct ManifestFile {
    std::string path;
    bool present = false;
    std::uint64_t size = 0;
    std::string sha256;
};

struct Manifest {
    bool ok = false;
    std::int32_t reason = 6;  // 0 ok, 2 missing, 5 unreadable, 6 damaged
    fileops::Status status;
    std::string transaction;
    std::string plan;
    std::string installation;
    std::string approval;
    std::int64_t created = 0;
    std::vector<ManifestFile> files;
};

struct Owner {
    bool ok = false;
    bool missing = false;
    std::string transaction;
    std::string installation;
    std::int64_t created = 0;
    std::vector<std::string> files;
};

Manifest readManifest(fileops::FileOps& ops, const Path& snapshot);
Owner readOwner(fileops::FileOps& ops, const Path& snapshot);
bool isSafeTransactionId(const std::string& text);
bool isSafeRelativePath(const std::string& text);

// ---- folder access ----
class HeldHandles {
public:
    HeldHandles() = default;
    ~HeldHandles() { clear(); }
    HeldHandles(const HeldHandles&) = delete;
    HeldHandles& operator=(const HeldHandles&) = delete;
    HeldHandles(HeldHandles&& other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
    void clear();
    void push(int fd) { fds_.push_back(fd); }
    // Closes and drops the last handle.
    void popBack();
    bool empty() const { return fds_.empty(); }
    std::size_t size() const { return fds_.size(); }
    int back() const { return fds_.empty() ? -1 : fds_.back(); }

private:
    std::vector<int> fds_;
};

struct RepairFolder {
    Path path;  // real path of "_repair"
    bool opened = false;
    HeldHandles handles;  // "/" excluded, down to the snapshot folder, then "_repair" when opened
    int fd() const { return opened ? handles.back() : -1; }
};

// The path through which the file layer reaches `name` inside the held folder.
Path heldPath(int folderFd, const std::string& name);
fileops::Status finalPath(const Path& path, Path& out);
// Opens `path` as a real folder (no link as its last name).
fileops::Status openRealFolder(const Path& path, int& slot);
// Opens `name` inside the held folder as a real folder; `path` names it in failures.
fileops::Status openRealFolderAt(int parentFd, const std::string& name, const Path& path, int& slot);
fileops::Status openRepairFolder(fileops::FileOps& ops, const Path& snapshotFolder, bool create, RepairFolder& out,
                                 bool* created = nullptr);
// Opens and holds every folder strictly between the root and the target.
fileops::Status walkRelativePath(const RepairFolder& root, const Path& target, HeldHandles& held);
fileops::Status linkError(std::int32_t op, const Path& path);
bool isInsideOrSame(const Path& path, const Path& folder);
// Test seam: called between a walk and the action on its target.
using WalkHook = void (*)(const Path& target);
void setWalkHook(WalkHook hook);

// ---- making ----

struct MakeResult {
    bool ok = false;
    std::int32_t code = 1;  // 0 success, 1 to 8 the reason of a failure
    std::filesystem::path folder;
    std::uint64_t filesCopied = 0;
    std::uint64_t filesAbsent = 0;
    std::uint64_t bytesCopied = 0;
    std::string path;  // the file a failure names, else empty
    fileops::Status status;
};

MakeResult make(fileops::FileOps& ops, const Path& gameFolder, const Path& snapshotFolder,
                const txengine::Plan& plan, const ApprovalIdentity& identity, std::int64_t created);
std::string describeMake(const MakeResult& result);

// ---- checks ----
struct FileProblem {
    std::string path;
    std::int32_t reason = 0;  // 0 not in the snapshot ... 4 could not be read
    fileops::Status status;
};

struct CheckResult {
    bool ok = false;
    std::int32_t reason = 1;  // 0 when ok; 1 no usable snapshot ... 4 a file not covered
    std::filesystem::path snapshot;
    std::uint64_t examined = 0;
    std::uint64_t matched = 0;
    std::vector<FileProblem> problems;
    fileops::Status status;
};

CheckResult checkPlanCovered(fileops::FileOps& ops, const Path& gameFolder, const Path& snapshot,
                             const txengine::Plan& plan);
CheckResult checkForApproval(fileops::FileOps& ops, const Path& gameFolder, const Path& snapshot,
                             const txengine::Plan& plan, const ApprovalIdentity& identity);
CheckResult checkForUndo(fileops::FileOps& ops, const Path& gameFolder, const Path& snapshot,
                         const txengine::Plan& plan, const std::string& installation,
                         std::string* approval = nullptr, std::int64_t* created = nullptr);
void checkStepCopy(fileops::FileOps& ops, const Path& folder, const txengine::Step& step, CheckResult& result,
                   std::uint64_t& readFailures);
txengine::TxResult applyChecked(fileops::FileOps& ops, txengine::Engine& engine, const txengine::Plan& plan,
                                const Path& snapshot, CheckResult& check,
                                txengine::CheckReport* hook = nullptr);
txengine::TxResult applyApproved(fileops::FileOps& ops, txengine::Engine& engine, const txengine::Plan& plan,
                                 const Path& snapshot, const ApprovalIdentity& identity, CheckResult& check,
                                 txengine::CheckReport* hook = nullptr);
std::string describeCheck(const CheckResult& result);

// ---- listing ----
struct ListEntry {
    std::string name;
    bool manifestOk = false;
    bool ownerOnly = false;
    std::string transaction;
    std::string installation;
    std::int64_t created = 0;
    std::uint64_t bytes = 0;
};

fileops::Status list(fileops::FileOps& ops, const Path& snapshotFolder, std::vector<ListEntry>& out);
std::uint64_t folderSize(fileops::FileOps& ops, const Path& folder, int depth);

// ---- pruning ----
struct PruneEntry {
    std::string name;
    std::int32_t verdict = 5;
    bool ownerOnly = false;
    std::uint64_t bytes = 0;
    fileops::Status status;
};

struct PruneResult {
    bool ok = false;
    std::uint64_t removed = 0;
    std::uint64_t bytesFreed = 0;
    std::vector<PruneEntry> entries;
    fileops::Status status;
};

PruneResult prune(fileops::FileOps& ops, txengine::Engine& engine, const Path& snapshotFolder,
                  const std::string& installation, std::int32_t days, std::int64_t now);
// 0 removed (or already gone), 6 refused, 7 failed.
std::int32_t removeSnapshot(fileops::FileOps& ops, const RepairFolder& root, const Path& folder,
                            const std::vector<std::string>& files, std::uint64_t& bytesFreed,
                            fileops::Status& status);
fileops::Status removeFolderSafely(fileops::FileOps& ops, const RepairFolder& root, const Path& path);
fileops::Status removeFileSafely(fileops::FileOps& ops, const RepairFolder& root, const Path& path);

}  // namespace safetysnap
