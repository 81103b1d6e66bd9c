#pragma once
// The verified swap of one game file against its backup and its new content.
//
// A replacement moves the game file to the backup (move 0) and the prepared
// new file into its place (move 1); a removal makes only move 0, a creation
// only move 1. Each move is announced to a journal before and after it, can be
// identity- and content-checked, and is followed by a flush of both folders,
// so that after a crash the journal and the files together tell how far the
// swap got. inspectSwap finds out where the files are; swapIn carries a swap
// out from its start; swapBack undoes it from wherever it stands.
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/fileops.h"

namespace fileops {

struct Swap {
    Path gamePath;    // the file in the game folder
    Path newPath;     // the prepared new file; empty for a removal
    Path backupPath;  // where the original is kept; empty for a creation
    bool hasOriginal = false;  // the game file exists before the change
    std::string originalSha256;  // expected SHA-256 of the original; empty: not checked
    std::string newSha256;       // expected SHA-256 of the new file; empty: not checked
    bool checkedMoves = false;   // moves go through moveChecked with the identities below
    FileIdentity gameFolder;
    FileIdentity newFolder;
    FileIdentity backupFolder;
    bool hasGameFile = false;
    FileIdentity gameFile;
};

// Contents of FileState::content.
enum FileContent : std::int32_t { kContentNotChecked = 0, kContentOriginal = 1, kContentNew = 2, kContentOther = 3 };

struct FileState {
    Path path;  // empty when the swap has no such file
    bool exists = false;
    bool isFolder = false;
    std::uint64_t size = 0;
    std::int32_t content = kContentNotChecked;
    std::string sha256;  // lower-case hex when the file was hashed
};

// Stages and verdicts of SwapState.
enum SwapStage : std::int32_t { kStageBefore = 0, kStageAfterBackup = 1, kStageDone = 2, kStageNone = 3 };
enum SwapVerdict : std::int32_t {
    kVerdictAtStep = 0,
    kVerdictNoStep = 1,
    kVerdictFolder = 2,
    kVerdictGameWrong = 3,
    kVerdictNewWrong = 4,
    kVerdictBackupWrong = 5,
};

struct SwapState {
    std::int32_t stage = kStageNone;
    std::int32_t verdict = kVerdictAtStep;
    bool contentProven = false;
    FileState game, newFile, backup;
};

// Failures of SwapOutcome.
enum SwapFailure : std::int32_t {
    kFailNone = 0,
    kFailPrecondition = 1,
    kFailJournalBefore = 2,
    kFailMove = 3,
    kFailUnconfirmed = 4,
    kFailFlush = 5,
    kFailJournalAfter = 6,
};

struct SwapOutcome {
    std::int32_t stage = 0;
    std::int32_t failure = kFailNone;
    std::int32_t move = 0;
};

// The journal that hears of every move of a swap.
class SwapJournal {
public:
    virtual ~SwapJournal();
    virtual Status beforeMove(int move, const Swap& swap) = 0;
    virtual Status afterMove(int move, const Swap& swap) = 0;
};

using SwapBackCallback = std::function<Status()>;

Status inspectSwap(FileOps& ops, const Swap& swap, SwapState& state);
Status swapIn(FileOps& ops, const Swap& swap, SwapJournal* journal = nullptr, SwapOutcome* outcome = nullptr);
Status swapBack(FileOps& ops, const Swap& swap, bool force, SwapState* state = nullptr,
                const SwapBackCallback& callback = {});

std::string describeSwapState(const SwapState& state);
std::string describeFileState(const std::string& label, const FileState& file);

// The pieces the swap is built from.

// Both non-empty and equal in lexically normal form, ASCII letters folded.
bool samePath(const Path& a, const Path& b);
// stat, and the hash when an expected SHA-256 is given; see inspectSwap.
Status inspectFile(FileOps& ops, const Path& path, const std::string& originalSha256,
                   const std::string& newSha256, FileState& state);
// moveFile, or moveChecked with the identities and the expected content; never replaces.
Status moveStep(FileOps& ops, const Swap& swap, const Path& from, const Path& to, const FileIdentity& fromFolder,
                const FileIdentity& toFolder, const std::string& sha256, const FileIdentity* file);
// flushFolder of the folder of `first`, then of the folder of `second` when it differs.
Status flushMoveFolders(FileOps& ops, const Path& first, const Path& second);
// The journal's answer; no journal succeeds; an exception is the "fileops" value 7.
Status notifyJournal(SwapJournal* journal, bool before, int move, const Swap& swap);
// The callback's answer; an empty callback succeeds; an exception is the "fileops" value 7.
Status runMoveCallback(const SwapBackCallback& callback, const Swap& swap);

}  // namespace fileops
