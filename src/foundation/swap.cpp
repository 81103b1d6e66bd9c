/*
 * Judges how far a file swap has got from which of the game, new and backup files exist and, where
 * hashes are given, what they hold, then carries it forward or back one move at a time. swapIn and
 * swapBack both begin with inspectSwap and move nothing when the files match no stage. Each move
 * runs in a fixed order: announcement, moveStep, flushMoveFolders and, in swapIn, a second journal
 * call. No progress is kept between calls, so an interrupted swap is judged afresh from the disk.
 * Exceptions from the journal or the callback are turned into a Status.
 */
#include "foundation/swap.h"

#include <exception>

#include "foundation/message.h"
#include "foundation/moves.h"
#include "foundation/sha256.h"
#include "platform/pathtext.h"
#include "platform/pathrules.h"
#include "platform/winerror.h"

namespace fileops {
namespace {

Status swapFailure(Errc value, const Path& path, const Path& path2 = {}) {
    return Status(Op::swap, makeErrorCode(value), path, path2);
}

// Empty text passes because it means "not checked" in a Swap. A malformed hash is refused here as
// a bad request, rather than showing up later as wrong content.
bool validSha(const std::string& text) {
    if (text.empty()) return true;
    Sha256Digest digest{};
    return parseSha256Hex(text, digest);
}

bool sameSha(const std::string& a, const std::string& b) { return platform::asciiLower(a) == platform::asciiLower(b); }

// A trailing separator leaves an empty file name, so it is dropped before the parent is taken:
// "game/data/" and "game/data" both give "game".
Path folderOf(const Path& p) {
    Path n = p.lexically_normal();
    if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
    return n.parent_path();
}

// Which file must hold which content at a stage.
enum class Role { none, game, newFile, backup };

}  // namespace

SwapJournal::~SwapJournal() = default;

// The comparison is textual and does not look at the disk. An empty path equals nothing, not even
// another empty path, which lets inspectSwap compare optional paths without first testing whether
// they are set.
bool samePath(const Path& a, const Path& b) {
    if (a.empty() || b.empty()) return false;
    return platform::asciiLower(a.lexically_normal().string()) == platform::asciiLower(b.lexically_normal().string());
}

Status inspectFile(FileOps& ops, const Path& path, const std::string& originalSha256, const std::string& newSha256,
                   FileState& state) {
    state = FileState{};
    // A swap without this file is normal, so the answer is success with exists false, which the
    // stage table of inspectSwap can use directly.
    if (path.empty()) return Status::ok();
    state.path = path;
    FileInfo info;
    if (Status st = ops.stat(path, info); !st) return st;
    state.exists = info.exists;
    state.isFolder = info.isFolder;
    state.size = info.size;
    // A file's role is not known yet, so it is hashed when either expectation is given and
    // compared with both. A missing file, a folder or a swap without hashes stays at
    // kContentNotChecked.
    if (!info.exists || info.isFolder || (originalSha256.empty() && newSha256.empty())) return Status::ok();
    Sha256Digest digest{};
    if (Status st = ops.hashFile(path, nullptr, digest, nullptr); !st) return st;
    state.sha256 = sha256ToHex(digest);
    // The original is tested first, so when both expected hashes are equal a match is reported as
    // the original and never as new. Step 6 of inspectSwap allows for that.
    if (!originalSha256.empty() && state.sha256 == platform::asciiLower(originalSha256))
        state.content = kContentOriginal;
    else if (!newSha256.empty() && state.sha256 == platform::asciiLower(newSha256))
        state.content = kContentNew;
    else
        state.content = kContentOther;
    return Status::ok();
}

// A success status says only that the question could be answered; the answer is in the verdict and
// the stage. The stage stays kStageNone until the last step, so every early return leaves it there
// and callers can test the stage alone.
Status inspectSwap(FileOps& ops, const Swap& swap, SwapState& state) {
    state = SwapState{};
    // 1. The description.
    const bool described =
        !swap.gamePath.empty() && !(swap.hasOriginal && swap.backupPath.empty()) &&
        !(!swap.hasOriginal && (!swap.backupPath.empty() || swap.newPath.empty())) &&
        !samePath(swap.gamePath, swap.newPath) && !samePath(swap.gamePath, swap.backupPath) &&
        !samePath(swap.newPath, swap.backupPath) && validSha(swap.originalSha256) && validSha(swap.newSha256);
    // An original needs a backup path, and a creation needs a new path and no backup, so a swap
    // with nothing to move is refused. Equal paths are refused because one file would then count
    // twice in the stage table.
    if (!described) return swapFailure(Errc::badRequest, swap.gamePath);

    // 2. The three files.
    if (Status st = inspectFile(ops, swap.gamePath, swap.originalSha256, swap.newSha256, state.game); !st) return st;
    if (Status st = inspectFile(ops, swap.newPath, swap.originalSha256, swap.newSha256, state.newFile); !st) return st;
    if (Status st = inspectFile(ops, swap.backupPath, swap.originalSha256, swap.newSha256, state.backup); !st) return st;

    // 3. A folder in the place of a file.
    if (state.game.isFolder || state.newFile.isFolder || state.backup.isFolder) {
        // This comes before the stage table, which looks only at existence and could otherwise
        // take a folder for one of the files.
        state.verdict = kVerdictFolder;
        return Status::ok();
    }

    // 4. The stage from which files exist.
    const bool g = state.game.exists, n = state.newFile.exists, b = state.backup.exists;
    const bool replacement = swap.hasOriginal && !swap.newPath.empty();
    const bool removal = swap.hasOriginal && swap.newPath.empty();
    // In a replacement exactly two of the three files exist at every stage: game and new before,
    // new and backup after move 0, game and backup when done. All three, or one alone, match no
    // stage. The two roles record which file must hold the old and the new content at the stage
    // found.
    std::int32_t stage = kStageNone;
    Role original = Role::none, fresh = Role::none;
    if (replacement) {
        if (g && n && !b) stage = kStageBefore, original = Role::game, fresh = Role::newFile;
        else if (!g && n && b) stage = kStageAfterBackup, original = Role::backup, fresh = Role::newFile;
        else if (g && !n && b) stage = kStageDone, original = Role::backup, fresh = Role::game;
    } else if (removal) {
        // Exactly one of the two files may exist; both or neither leaves kStageNone. The same
        // holds for the new and the game file of a creation.
        if (g && !b) stage = kStageBefore, original = Role::game;
        else if (!g && b) stage = kStageDone, original = Role::backup;
    } else {  // creation
        if (!g && n) stage = kStageBefore, fresh = Role::newFile;
        else if (g && !n) stage = kStageDone, fresh = Role::game;
    }
    if (stage == kStageNone) {
        state.verdict = kVerdictNoStep;
        return Status::ok();
    }
    // Must not be asked about Role::none, which would fall through to the backup; steps 5 and 6
    // test for it first.
    const auto stateOf = [&](Role role) -> const FileState& {
        return role == Role::game ? state.game : role == Role::newFile ? state.newFile : state.backup;
    };

    // 5. The original where it must be.
    if (!swap.originalSha256.empty() && original != Role::none && stateOf(original).content != kContentOriginal) {
        // The table places the original only at the game or the backup path, so these two verdicts
        // cover every case.
        state.verdict = original == Role::game ? kVerdictGameWrong : kVerdictBackupWrong;
        return Status::ok();
    }
    // 6. The new content where it must be.
    if (!swap.newSha256.empty() && fresh != Role::none) {
        const std::int32_t c = stateOf(fresh).content;
        // With equal hashes inspectFile reports the new file as kContentOriginal, so that answer
        // is accepted when the two expectations are the same.
        const bool ok = c == kContentNew || (c == kContentOriginal && sameSha(swap.originalSha256, swap.newSha256));
        if (!ok) {
            state.verdict = fresh == Role::game ? kVerdictGameWrong : kVerdictNewWrong;
            return Status::ok();
        }
    }
    // 7. The stage, and whether what matters was proven.
    state.stage = stage;
    // Proven means that each file this stage relies on had an expected hash and passed steps 5 and
    // 6. A removal needs only the original's hash, a creation only the new file's.
    state.contentProven = !((original != Role::none && swap.originalSha256.empty()) ||
                            (fresh != Role::none && swap.newSha256.empty()));
    return Status::ok();
}

Status moveStep(FileOps& ops, const Swap& swap, const Path& from, const Path& to, const FileIdentity& fromFolder,
                const FileIdentity& toFolder, const std::string& sha256, const FileIdentity* file) {
    // Without checkedMoves the identities and the hash are not used, and the move rests on the
    // inspection made beforehand.
    if (!swap.checkedMoves) return ops.moveFile(from, to, false);
    MoveCheck check;
    check.sourceFolder = fromFolder;
    check.destinationFolder = toFolder;
    // A null file leaves the check without a file identity; the folder identities and the hash are
    // still passed on.
    check.hasFile = file != nullptr;
    if (file) check.file = *file;
    check.sha256 = sha256;
    return ops.moveChecked(from, to, false, check);
}

// Stops at the first failure, so the second folder is not flushed after a failed first one.
Status flushMoveFolders(FileOps& ops, const Path& first, const Path& second) {
    const Path a = folderOf(first);
    const Path b = folderOf(second);
    if (Status st = ops.flushFolder(a); !st) return st;
    // Folders compare exactly: two names that differ only in letter case are
    // two folders here, and an extra flush costs nothing.
    if (b != a) {
        if (Status st = ops.flushFolder(b); !st) return st;
    }
    return Status::ok();
}

// Exceptions are caught here so that swapIn still fills in its outcome, even when the journal
// throws after a move has been made.
Status notifyJournal(SwapJournal* journal, bool before, int move, const Swap& swap) {
    if (!journal) return Status::ok();
    try {
        return before ? journal->beforeMove(move, swap) : journal->afterMove(move, swap);
    } catch (...) {
        return swapFailure(Errc::journalFailed, swap.gamePath);
    }
}

Status runMoveCallback(const SwapBackCallback& callback, const Swap& swap) {
    if (!callback) return Status::ok();
    try {
        return callback();
    } catch (...) {
        return swapFailure(Errc::journalFailed, swap.gamePath);
    }
}

// A failure does not move anything back. The outcome tells which move was concerned, what kind of
// failure it was and the stage last known, and undoing is left to swapBack.
Status swapIn(FileOps& ops, const Swap& swap, SwapJournal* journal, SwapOutcome* outcome) {
    SwapOutcome local;
    SwapOutcome& out = outcome ? *outcome : local;
    out = SwapOutcome{};
    const auto failed = [&](Status st, std::int32_t failure, std::int32_t move) {
        out.failure = failure;
        out.move = move;
        return st;
    };

    // 1. and 2. The files must stand before the first move.
    SwapState state;
    if (Status st = inspectSwap(ops, swap, state); !st) return failed(st, kFailPrecondition, 0);
    out.stage = state.stage;
    // A half-done swap is not resumed: with the original already in the backup the stage is
    // kStageAfterBackup, which is reported in the outcome with this failure. Missing hashes do not
    // stop swapIn, unlike swapBack.
    if (state.stage != kStageBefore)
        return failed(swapFailure(Errc::unexpectedState, swap.gamePath), kFailPrecondition, 0);

    // 3. and 4. No move may cross volumes.
    if (swap.hasOriginal) {
        // Both volume checks run before the first move, so a new file on another volume is found
        // while the game file is still in its place.
        bool same = false;
        if (Status st = ops.sameVolume(swap.gamePath, swap.backupPath, same); !st) return failed(st, kFailPrecondition, 0);
        if (!same)
            return failed(Status::fromWin32(Op::swap, platform::kErrNotSameDevice, swap.gamePath, swap.backupPath),
                          kFailPrecondition, 0);
    }
    if (!swap.newPath.empty()) {
        bool same = false;
        if (Status st = ops.sameVolume(swap.newPath, swap.gamePath, same); !st) return failed(st, kFailPrecondition, 1);
        if (!same)
            return failed(Status::fromWin32(Op::swap, platform::kErrNotSameDevice, swap.newPath, swap.gamePath),
                          kFailPrecondition, 1);
    }

    // 5. Move 0: the game file to the backup.
    if (swap.hasOriginal) {
        // Announcing first means that a crash around the move leaves an announced move that may
        // not have happened, rather than one the journal was never told of.
        if (Status st = notifyJournal(journal, true, 0, swap); !st) return failed(st, kFailJournalBefore, 0);
        Status st = moveStep(ops, swap, swap.gamePath, swap.backupPath, swap.gameFolder, swap.backupFolder,
                             swap.originalSha256, swap.hasGameFile ? &swap.gameFile : nullptr);
        if (!st) {
            // An unconfirmed move may or may not have taken place, so the stage is given up as
            // kStageNone. Other move failures keep the stage that held before the move.
            if (isMoveUnconfirmed(st)) {
                out.stage = kStageNone;
                return failed(st, kFailUnconfirmed, 0);
            }
            return failed(st, kFailMove, 0);
        }
        // The stage advances before the flush and the journal call, so a failure of either still
        // reports where the files are. A removal has no new file and is done after this one move.
        out.stage = swap.newPath.empty() ? kStageDone : kStageAfterBackup;
        // The journal hears of the finished move only after both folders are flushed, so that it
        // does not record as done a move that a crash could still lose.
        if (Status f = flushMoveFolders(ops, swap.backupPath, swap.gamePath); !f) return failed(f, kFailFlush, 0);
        if (Status j = notifyJournal(journal, false, 0, swap); !j) return failed(j, kFailJournalAfter, 0);
    }

    // 6. Move 1: the new file into the game folder.
    if (!swap.newPath.empty()) {
        // In a replacement the game path is empty at this point, because move 0 has just cleared
        // it. A creation starts here, and its only move still carries the number 1.
        if (Status st = notifyJournal(journal, true, 1, swap); !st) return failed(st, kFailJournalBefore, 1);
        Status st = moveStep(ops, swap, swap.newPath, swap.gamePath, swap.newFolder, swap.gameFolder, swap.newSha256,
                             nullptr);
        if (!st) {
            if (isMoveUnconfirmed(st)) {
                out.stage = kStageNone;
                return failed(st, kFailUnconfirmed, 1);
            }
            return failed(st, kFailMove, 1);
        }
        out.stage = kStageDone;
        if (Status f = flushMoveFolders(ops, swap.gamePath, swap.newPath); !f) return failed(f, kFailFlush, 1);
        if (Status j = notifyJournal(journal, false, 1, swap); !j) return failed(j, kFailJournalAfter, 1);
    }
    return Status::ok();
}

// Undoes the moves in reverse: the new file must leave the game path first, because moves never
// replace a file. If the second half fails, the files stand at kStageAfterBackup and a later call
// goes on from there. The reported state is the one found on entry and is not updated by the
// moves.
Status swapBack(FileOps& ops, const Swap& swap, bool force, SwapState* stateOut, const SwapBackCallback& callback) {
    SwapState local;
    SwapState& state = stateOut ? *stateOut : local;
    // 1. to 4. Where the files are, and whether that is proven.
    if (Status st = inspectSwap(ops, swap, state); !st) return st;
    if (state.stage == kStageNone) return swapFailure(Errc::unexpectedState, swap.gamePath);
    // force covers only missing hashes. Content that was checked and found wrong leaves kStageNone
    // and has already been refused above.
    if (!force && !state.contentProven) return swapFailure(Errc::contentUnproven, swap.gamePath);
    if (state.stage == kStageBefore) return Status::ok();

    // 5. The new file back to where it was prepared.
    if (state.stage == kStageDone && !swap.newPath.empty()) {
        if (Status st = runMoveCallback(callback, swap); !st) return st;
        if (Status st = moveStep(ops, swap, swap.gamePath, swap.newPath, swap.gameFolder, swap.newFolder,
                                 swap.newSha256, nullptr);
            !st)
            return st;
        if (Status st = flushMoveFolders(ops, swap.gamePath, swap.newPath); !st) return st;
        // A creation has no original to bring back, so it ends here.
        if (!swap.hasOriginal) return Status::ok();
    }

    // 6. The original back into the game folder.
    if (Status st = runMoveCallback(callback, swap); !st) return st;
    // The game path is free by now: step 5 cleared it, or the swap was a removal or had stopped
    // after move 0. When step 5 ran, the callback has now been called twice, once for each move.
    if (Status st = moveStep(ops, swap, swap.backupPath, swap.gamePath, swap.backupFolder, swap.gameFolder,
                             swap.originalSha256, nullptr);
        !st)
        return st;
    if (Status st = flushMoveFolders(ops, swap.gamePath, swap.backupPath); !st) return st;
    return Status::ok();
}

// A file the swap does not have yields no text, so a removal shows no line for the new file. The
// label is passed in English and translated here.
std::string describeFileState(const std::string& label, const FileState& file) {
    if (file.path.empty()) return {};
    std::string text = "\n  " + trUtf8(label) + ": " + platform::displayTextOfPath(file.path) + " - ";
    if (!file.exists) return text + trUtf8("missing");
    if (file.isFolder) return text + trUtf8("is a folder");
    switch (file.content) {
        case kContentOriginal: text += trUtf8("has the original content"); break;
        case kContentNew: text += trUtf8("has the new content"); break;
        case kContentOther: text += trUtf8("has other content"); break;
        default: text += trUtf8("present, content not checked"); break;
    }
    text += ", " + std::to_string(file.size) + " " + trUtf8("bytes");
    if (!file.sha256.empty()) text += ", SHA-256 " + file.sha256;
    return text;
}

// The verdict gives the opening sentence, and each file with a path adds a line of its own. An
// unknown verdict leaves out the sentence but keeps the file lines.
std::string describeSwapState(const SwapState& state) {
    std::string text;
    switch (state.verdict) {
        case kVerdictAtStep: text = trUtf8("The files are where a step of the replacement leaves them."); break;
        case kVerdictNoStep:
            text = trUtf8("The files are not where any step of the replacement would leave them.");
            break;
        case kVerdictFolder: text = trUtf8("A folder is in the place of a file."); break;
        case kVerdictGameWrong:
            text = trUtf8("The file in the game folder does not have the content it should have at this point.");
            break;
        case kVerdictNewWrong: text = trUtf8("The prepared new file does not have the expected content."); break;
        case kVerdictBackupWrong: text = trUtf8("The backup does not have the content of the original file."); break;
        default: break;
    }
    text += describeFileState("Game file", state.game);
    text += describeFileState("New file", state.newFile);
    text += describeFileState("Backup", state.backup);
    return text;
}

}  // namespace fileops
