/*
 * Exercises the swap of one game file, which is at most two moves: move 0 takes the original to
 * the backup folder, move 1 brings the new file into its place. A Scene lays out real files in a
 * temporary folder and describes them in a Swap; the tests then inspect, swap in or swap back,
 * often through layers that count, fail or end the process at a chosen call. Stage 0 is untouched,
 * 1 is after move 0 of a replacement, 2 is finished, and 3 means no known step. The crash tests
 * repeat a whole run once per file operation and demand that the files stand at a step.
 */
#include "foundation/swap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/moves.h"
#include "platform/pathrules.h"
#include "platform/winerror.h"
#include "support/crash.h"
#include "support/durable_fileops.h"
#include "support/faulty_fileops.h"
#include "support/links.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using fileops::Errc;
using fileops::FileIdentity;
using fileops::Op;
using fileops::Path;
using fileops::Slot;
using fileops::Status;
using fileops::Swap;
using fileops::SwapOutcome;
using fileops::SwapState;
using testsupport::hasFileopsValue;
using testsupport::readAll;
using testsupport::TempDir;
using testsupport::winErrorOf;

// The two contents differ in length as well as in text, so a mix-up shows in the size, the hash
// and the bytes.
const std::string kOld = "the original game file";
const std::string kNew = "the new content of the game file";

// The crash tests pass the kind to the child process as its number and cast it back there, so both
// sides rely on this one enum.
enum class Kind { replace, create, remove };
const char* kindName(Kind k) { return k == Kind::replace ? "replace" : k == Kind::create ? "create" : "remove"; }

// A game folder, a staging folder and a backup folder with the files of one
// swap as they stand before it.
struct Scene {
    // Only the files that the kind needs are written: a creation has no game file, a removal has
    // no staged one. The folder identities and the game file's identity are read here, before a
    // test moves anything, so they describe the state that was "checked".
    explicit Scene(Kind kind_, bool checked = true) : kind(kind_) {
        fs::create_directories(dir / "game" / "x64");
        fs::create_directories(dir / "staging");
        fs::create_directories(dir / "backup");
        if (kind != Kind::create) dir.write("game/x64/a.rpf", kOld);
        if (kind != Kind::remove) dir.write("staging/a.rpf", kNew);
        swap = swapIn(ops, dir.path(), kind, checked, game());
    }

    // The swap of the files under `root`; the original game file is now at `gameFileAt`.
    static Swap swapIn(fileops::FileOps& ops, const Path& root, Kind kind, bool checked, const Path& gameFileAt) {
        // Static and free of Scene members so that the child process can rebuild the same
        // description from the root path alone.
        Swap swap;
        swap.gamePath = root / "game" / "x64" / "a.rpf";
        swap.hasOriginal = kind != Kind::create;
        // The comma joins two assignments into one statement, so both depend on the if. A path and
        // its hash are set together or both stay empty.
        if (kind != Kind::remove) swap.newPath = root / "staging" / "a.rpf", swap.newSha256 = sha256BufferHex(kNew);
        if (kind != Kind::create)
            swap.backupPath = root / "backup" / "a.rpf", swap.originalSha256 = sha256BufferHex(kOld);
        swap.checkedMoves = checked;
        // The three folders exist for each kind, so their identities are filled in even where the
        // kind does not use the folder.
        swap.gameFolder = idOf(ops, root / "game" / "x64");
        swap.newFolder = idOf(ops, root / "staging");
        swap.backupFolder = idOf(ops, root / "backup");
        // An identity belongs to the file, not to its name, and a rename within a volume keeps it.
        // That is why the caller may pass the backup path when the original has already been moved
        // there. A creation has no original, so gameFileAt is not looked at.
        if (kind != Kind::create) swap.hasGameFile = true, swap.gameFile = idOf(ops, gameFileAt);
        return swap;
    }

    static FileIdentity idOf(fileops::FileOps& ops, const Path& p) {
        FileIdentity id;
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. On failure the
        // test is marked as failed and goes on with an empty identity.
        EXPECT_TRUE(ops.identity(p, id));
        return id;
    }
    FileIdentity idOf(const Path& p) { return idOf(ops, p); }

    Path game() const { return dir / "game" / "x64" / "a.rpf"; }
    Path staged() const { return dir / "staging" / "a.rpf"; }
    Path backup() const { return dir / "backup" / "a.rpf"; }

    // Moves the files by hand to where a stage leaves them.
    void toStage(int stage) {
        // Starts from stage 0 and uses plain renames, outside the code under test. A removal has
        // only the first move and a creation only the second, so toStage(2) on a removal renames
        // the game file to the backup and is done. Calling it again on the same scene would throw,
        // as the source is gone.
        if (stage >= 1 && kind != Kind::create) fs::rename(game(), backup());
        if (stage >= 2 && kind != Kind::remove) fs::rename(staged(), game());
    }

    // The files are as they were before the swap.
    void expectOriginal() const {
        if (kind == Kind::create) EXPECT_FALSE(fs::exists(game()));
        else EXPECT_EQ(readAll(game()), kOld);
        // The staged file must be back too: undoing a swap may not lose the new content.
        if (kind != Kind::remove) EXPECT_EQ(readAll(staged()), kNew);
        EXPECT_FALSE(fs::exists(backup()));
    }
    // The files are as the finished swap leaves them.
    void expectSwapped() const {
        if (kind == Kind::remove) EXPECT_FALSE(fs::exists(game()));
        else EXPECT_EQ(readAll(game()), kNew);
        // Holds for a removal as well, which had no staged file to begin with.
        EXPECT_FALSE(fs::exists(staged()));
        // The original must survive a finished swap in the backup, since swapBack has nothing else
        // to restore it from.
        if (kind != Kind::create) EXPECT_EQ(readAll(backup()), kOld);
    }

    Kind kind;
    TempDir dir;
    fileops::WindowsFileOps ops;
    Swap swap;
};

// Records the announcements it hears and answers with chosen statuses.
class RecordingJournal : public fileops::SwapJournal {
public:
    // One entry per announcement in the order heard, such as "before 0", "after 0", "before 1",
    // "after 1".
    std::vector<std::string> events;
    // Left empty, it means that each announcement is accepted. It may also throw, which is how the
    // tests play a journal that breaks.
    std::function<Status(bool before, int move)> answer;
    // A place to look at the outside state at the very moment of an announcement; it cannot change
    // the answer.
    std::function<void(bool before, int move)> onEvent;

    Status beforeMove(int move, const Swap&) override { return hear(true, move); }
    Status afterMove(int move, const Swap&) override { return hear(false, move); }

private:
    Status hear(bool before, int move) {
        // The event is recorded before the answer is worked out, so an announcement that is
        // refused or throws is in the list as well.
        events.push_back((before ? "before " : "after ") + std::to_string(move));
        if (onEvent) onEvent(before, move);
        return answer ? answer(before, move) : Status::ok();
    }
};

// ---------------------------------------------------------------------------
// inspection

TEST(SwapTest, InspectionFindsEveryStageAndVerdict) {
    using Setup = std::function<void(Scene&)>;
    // The old file is removed first, and a missing one is no error. The temporary stream closes at
    // the end of the statement, so the content is complete before the inspection reads it.
    const auto write = [](const Path& p, const std::string& content) {
        fs::remove(p);
        std::ofstream(p, std::ios::binary) << content;
    };
    struct Row {
        const char* what;
        Kind kind;
        Setup setup;
        // Stage 3 goes with each nonzero verdict. In the rows, 1 is a set of files that fits no
        // step, 2 a folder where a file belongs, and 3, 4 and 5 wrong content in the game file,
        // the new file and the backup.
        int stage, verdict;
        // True only if the files stand at a step and the expected hashes were there to confirm it.
        // Missing hashes keep the stage but lose the proof.
        bool proven;
    };
    // Which files exist picks the stage, then the content is held against what that stage expects.
    // With game and staged file there and no backup, the stage would be 0, so the game file must
    // have the old content; if it already has the new one, the result is stage 3 with verdict 3.
    const std::vector<Row> rows = {
        {"replace before", Kind::replace, [](Scene&) {}, 0, 0, true},
        {"replace after move 0", Kind::replace, [](Scene& s) { s.toStage(1); }, 1, 0, true},
        {"replace done", Kind::replace, [](Scene& s) { s.toStage(2); }, 2, 0, true},
        {"backup left by an earlier attempt", Kind::replace, [&](Scene& s) { write(s.backup(), kOld); }, 3, 1, false},
        {"nothing there", Kind::replace, [](Scene& s) { fs::remove(s.game()), fs::remove(s.staged()); }, 3, 1, false},
        {"a folder for the new file", Kind::replace,
         [](Scene& s) { fs::remove(s.staged()), fs::create_directory(s.staged()); }, 3, 2, false},
        {"a folder for the backup", Kind::replace, [](Scene& s) { fs::create_directory(s.backup()); }, 3, 2, false},
        {"a link to a folder in place of the game file", Kind::replace,
         [](Scene& s) {
             fs::remove(s.game());
             fs::create_directory(s.dir / "elsewhere");
             // ASSERT leaves only this lambda when the link cannot be made; the rest of the row
             // still runs.
             ASSERT_TRUE(testsupport::makeLink(s.dir / "elsewhere", s.game()));
         },
         3, 2, false},
        {"game file changed before", Kind::replace, [&](Scene& s) { write(s.game(), "changed"); }, 3, 3, false},
        {"new file wrong", Kind::replace, [&](Scene& s) { write(s.staged(), "wrong"); }, 3, 4, false},
        {"backup wrong after move 0", Kind::replace, [&](Scene& s) { s.toStage(1), write(s.backup(), "x"); }, 3, 5,
         false},
        {"game file wrong when done", Kind::replace, [&](Scene& s) { s.toStage(2), write(s.game(), "x"); }, 3, 3,
         false},
        {"new content in the game file before", Kind::replace, [&](Scene& s) { write(s.game(), kNew); }, 3, 3, false},
        {"no hashes", Kind::replace,
         [](Scene& s) { s.swap.originalSha256.clear(), s.swap.newSha256.clear(); }, 0, 0, false},
        {"no hash of the original after move 0", Kind::replace,
         [](Scene& s) { s.swap.originalSha256.clear(), s.toStage(1); }, 1, 0, false},
        {"hashes in upper case", Kind::replace,
         [](Scene& s) {
             // Hashes are hex text and must match in either case, as a stored hash may be written
             // in capitals.
             s.swap.originalSha256 = platform::asciiUpper(s.swap.originalSha256);
             s.swap.newSha256 = platform::asciiUpper(s.swap.newSha256);
             s.toStage(2);
         },
         2, 0, true},
        {"same content before and after, done", Kind::replace,
         [&](Scene& s) {
             // Old and new content are equal here, so the hash cannot tell before from after. Game
             // file and backup present with no staged file still has to give stage 2.
             write(s.staged(), kOld);
             s.swap.newSha256 = platform::asciiUpper(s.swap.originalSha256);
             s.toStage(2);
         },
         2, 0, true},
        {"remove before", Kind::remove, [](Scene&) {}, 0, 0, true},
        {"remove done", Kind::remove, [](Scene& s) { s.toStage(2); }, 2, 0, true},
        {"remove done, backup changed", Kind::remove, [&](Scene& s) { s.toStage(2), write(s.backup(), "x"); }, 3, 5,
         false},
        {"remove with game file and backup", Kind::remove, [&](Scene& s) { write(s.backup(), kOld); }, 3, 1, false},
        {"remove with neither", Kind::remove, [](Scene& s) { fs::remove(s.game()); }, 3, 1, false},
        {"create before", Kind::create, [](Scene&) {}, 0, 0, true},
        {"create done", Kind::create, [](Scene& s) { s.toStage(2); }, 2, 0, true},
        {"create done, game file other", Kind::create, [&](Scene& s) { s.toStage(2), write(s.game(), "x"); }, 3, 3,
         false},
        {"create with both there", Kind::create, [&](Scene& s) { write(s.game(), kNew); }, 3, 1, false},
        {"create, no hash", Kind::create, [](Scene& s) { s.swap.newSha256.clear(); }, 0, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Scene s(row.kind);
        row.setup(s);
        SwapState state;
        // A value that no inspection returns, so a stage that was not filled in would be noticed.
        state.stage = 99;
        // The inspection itself succeeds even where the files fit no step; that finding is in the
        // verdict, and a failed status is left for operations that fail.
        ASSERT_TRUE(fileops::inspectSwap(s.ops, s.swap, state));
        EXPECT_EQ(state.stage, row.stage);
        EXPECT_EQ(state.verdict, row.verdict);
        EXPECT_EQ(state.contentProven, row.proven);
        EXPECT_EQ(state.game.path, s.game());
        // A file that has no part in this kind of swap keeps an empty path, which later leaves it
        // out of the description.
        EXPECT_EQ(state.newFile.path, row.kind == Kind::remove ? Path() : s.staged());
        EXPECT_EQ(state.backup.path, row.kind == Kind::create ? Path() : s.backup());
    }
}

TEST(SwapTest, InspectionReportsContentOfEachFile) {
    Scene s(Kind::replace);
    SwapState state;
    ASSERT_TRUE(fileops::inspectSwap(s.ops, s.swap, state));
    EXPECT_EQ(state.game.content, fileops::kContentOriginal);
    EXPECT_EQ(state.game.sha256, sha256BufferHex(kOld));
    EXPECT_EQ(state.game.size, kOld.size());
    EXPECT_EQ(state.newFile.content, fileops::kContentNew);
    EXPECT_FALSE(state.backup.exists);

    // Without expected hashes nothing is hashed.
    s.swap.originalSha256.clear();
    // The same state object is used again on purpose: the hash from the first inspection must be
    // gone, not left over.
    s.swap.newSha256.clear();
    ASSERT_TRUE(fileops::inspectSwap(s.ops, s.swap, state));
    EXPECT_EQ(state.game.content, fileops::kContentNotChecked);
    EXPECT_TRUE(state.game.sha256.empty());

    // A failing file operation is passed on unchanged.
    testsupport::FaultyFileOps faulty(s.ops);
    // The first stat call works and the second fails, so the error comes up in the middle of an
    // inspection.
    faulty.failAt(Slot::stat, 2, Status::fromWin32(Op::stat, platform::kErrAccessDenied));
    const Status st = fileops::inspectSwap(faulty, s.swap, state);
    EXPECT_EQ(st.op, static_cast<int>(Op::stat));
    EXPECT_EQ(winErrorOf(st), platform::kErrAccessDenied);
}

TEST(SwapTest, RefusesWronglyDescribedSwaps) {
    // Each change breaks one rule in an otherwise correct replacement. Paths are compared without
    // regard to case and after normalising, so "x64/./a.rpf" counts as the game file itself. A
    // hash must be empty or 64 hex digits.
    struct Row {
        const char* what;
        std::function<void(Swap&)> change;
    } rows[] = {
        {"no game path", [](Swap& w) { w.gamePath.clear(); }},
        {"original without backup", [](Swap& w) { w.backupPath.clear(); }},
        {"creation with a backup", [](Swap& w) { w.hasOriginal = false; }},
        {"creation without a new file", [](Swap& w) { w.hasOriginal = false, w.backupPath.clear(), w.newPath.clear(); }},
        {"backup is the game file", [](Swap& w) { w.backupPath = w.gamePath; }},
        {"new file is the backup in other letters",
         [](Swap& w) { w.newPath = Path(platform::asciiUpper(w.backupPath.string())); }},
        {"new file is the game file, not normal", [](Swap& w) { w.newPath = w.gamePath.parent_path() / "." / "a.rpf"; }},
        {"hash of 63 digits", [](Swap& w) { w.originalSha256.pop_back(); }},
        {"hash with a g", [](Swap& w) { w.newSha256[0] = 'g'; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Scene s(Kind::replace);
        row.change(s.swap);
        // The scene has already used s.ops to read identities, so a fresh counting layer is needed
        // to see the calls of inspectSwap alone.
        testsupport::FaultyFileOps counting(s.ops);
        SwapState state;
        const Status st = fileops::inspectSwap(counting, s.swap, state);
        EXPECT_TRUE(hasFileopsValue(st, Errc::badRequest));
        EXPECT_EQ(st.op, static_cast<int>(Op::swap));
        EXPECT_EQ(st.path, s.swap.gamePath);
        // The description is judged before the disk is touched at all.
        EXPECT_EQ(counting.totalCalls(), 0);
        EXPECT_TRUE(hasFileopsValue(fileops::swapIn(s.ops, s.swap), Errc::badRequest));
        // Passing true for force does not get a wrong description accepted.
        EXPECT_TRUE(hasFileopsValue(fileops::swapBack(s.ops, s.swap, true), Errc::badRequest));
    }
}

// ---------------------------------------------------------------------------
// swapIn

TEST(SwapTest, SwapInAnnouncesMovesAndFlushesAfterEach) {
    for (Kind kind : {Kind::replace, Kind::create, Kind::remove}) {
        for (bool checked : {true, false}) {
            SCOPED_TRACE(std::string(kindName(kind)) + (checked ? " checked" : " unchecked"));
            Scene s(kind, checked);
            testsupport::FaultyFileOps logged(s.ops);
            RecordingJournal journal;
            SwapOutcome outcome;
            // A leftover value that a successful swapIn has to reset to 0.
            outcome.failure = 9;
            ASSERT_TRUE(fileops::swapIn(logged, s.swap, &journal, &outcome));
            s.expectSwapped();
            EXPECT_EQ(outcome.stage, 2);
            EXPECT_EQ(outcome.failure, 0);

            std::vector<std::string> expected;
            // The move numbers name the move and are not a count: a creation announces only move
            // 1, a removal only move 0.
            if (kind != Kind::create) expected.insert(expected.end(), {"before 0", "after 0"});
            if (kind != Kind::remove) expected.insert(expected.end(), {"before 1", "after 1"});
            EXPECT_EQ(journal.events, expected);

            // Each move is followed by flushes of both of its folders.
            const Slot moveSlot = checked ? Slot::moveChecked : Slot::moveFile;
            const auto& log = logged.log();
            int moves = 0;
            // The log holds the file operations in call order. After each move the next two
            // entries must be flushes, with nothing in between, because a later step may rely only
            // on a move that is on disk.
            for (std::size_t i = 0; i < log.size(); ++i) {
                if (log[i].slot != moveSlot) continue;
                ++moves;
                // Keeps the two lookups below inside the log if the swap ended without its
                // flushes.
                ASSERT_LT(i + 2, log.size() + 0);
                EXPECT_EQ(log[i + 1].slot, Slot::flushFolder);
                EXPECT_EQ(log[i + 2].slot, Slot::flushFolder);
                // A set, since the order of the two flushes does not matter. Source and target
                // folder differ in each of these moves, so flushing one folder twice would give a
                // set of one and fail.
                const std::set<Path> flushed{log[i + 1].path, log[i + 2].path};
                EXPECT_EQ(flushed, (std::set<Path>{log[i].path.parent_path(), log[i].path2.parent_path()}));
            }
            EXPECT_EQ(moves, kind == Kind::replace ? 2 : 1);
            // The swap must keep to the kind of move it was asked for and not fall back to the
            // other.
            EXPECT_EQ(logged.calls(checked ? Slot::moveFile : Slot::moveChecked), 0);
        }
    }
}

TEST(SwapTest, SwapInFailuresSayWhereTheyStopped) {
    struct Row {
        const char* what;
        std::function<void(Scene&, testsupport::FaultyFileOps&, RecordingJournal&)> setup;
        std::function<bool(const Status&)> status;
        // failure tells the step that went wrong: 1 checks before the first move, 2 announcing a
        // move, 3 the move itself, 4 a move that could not be confirmed, 5 flushing, 6 reporting
        // the finished move. move is the one concerned, and stage is where the files are, with 3
        // if that is not known.
        int failure, move, stage;
        // -1 matches none of the checks below, for the row whose files already start at stage 1.
        int movedFiles;  // 0: nothing moved; 1: move 0 happened; 2: both; 3: game and new file untouched
    };
    // These build the check for a row's status; the number is captured by value, as the check runs
    // long after the call that made it.
    const auto win = [](int n) { return [n](const Status& st) { return winErrorOf(st) == n; }; };
    const auto value = [](Errc e) { return [e](const Status& st) { return hasFileopsValue(st, e); }; };
    // The rows follow the course of a swap from the first check to the last announcement. Up to
    // the failure of move 0 the files must be untouched; after that, stage and files have to agree
    // with what was really moved.
    const std::vector<Row> rows = {
        {"backup already there",
         [](Scene& s, auto&, auto&) { std::ofstream(s.backup()) << kOld; }, value(Errc::unexpectedState), 1, 0, 3, 3},
        {"already at stage 1", [](Scene& s, auto&, auto&) { s.toStage(1); }, value(Errc::unexpectedState), 1, 0, 1,
         -1},
        {"volume query fails",
         [](Scene&, testsupport::FaultyFileOps& f, auto&) {
             f.failAt(Slot::sameVolume, 1, Status::fromWin32(0, platform::kErrAccessDenied));
         },
         win(platform::kErrAccessDenied), 1, 0, 0, 0},
        {"journal refuses move 0",
         [](Scene&, auto&, RecordingJournal& j) {
             // Only announcements before a move are refused, and the first of them is for move 0,
             // so nothing has moved yet.
             j.answer = [](bool before, int) {
                 return before ? Status(Op::journal, fileops::makeErrorCode(Errc::journalFailed)) : Status::ok();
             };
         },
         value(Errc::journalFailed), 2, 0, 0, 0},
        {"journal throws",
         [](Scene&, auto&, RecordingJournal& j) {
             // The exception must not get out of swapIn; it is turned into the same error as a
             // refusal. The return type is spelled out because the body returns nothing to deduce
             // it from.
             j.answer = [](bool, int) -> Status { throw std::runtime_error("disk gone"); };
         },
         value(Errc::journalFailed), 2, 0, 0, 0},
        {"move 0 fails",
         [](Scene&, testsupport::FaultyFileOps& f, auto&) {
             f.failAt(Slot::moveChecked, 1, Status::fromWin32(0, platform::kErrSharingViolation));
         },
         win(platform::kErrSharingViolation), 3, 0, 0, 0},
        {"move 1 refused",
         [](Scene& s, auto&, auto&) { s.swap.newFolder = s.swap.backupFolder; },
         value(Errc::notTheCheckedItem), 3, 1, 1, 1},
        {"move 1 unconfirmed",
         [](Scene&, testsupport::FaultyFileOps& f, auto&) {
             // The second checked move reports that its result is unconfirmed. The layer did not
             // move the file, but swapIn cannot know that and has to say stage 3 instead of 1 or
             // 2.
             f.failAt(Slot::moveChecked, 2, Status(0, fileops::makeErrorCode(Errc::moveUnconfirmed)));
         },
         value(Errc::moveUnconfirmed), 4, 1, 3, 1},
        {"flush after move 0 fails",
         [](Scene&, testsupport::FaultyFileOps& f, auto&) {
             // The first flush follows move 0, so the original is already in the backup although
             // the swap reports a failure.
             f.failAt(Slot::flushFolder, 1, Status::fromWin32(0, platform::kErrIoDevice));
         },
         win(platform::kErrIoDevice), 5, 0, 1, 1},
        {"journal refuses the finished move 1",
         [](Scene&, auto&, RecordingJournal& j) {
             // Both moves are done by then. The swap still fails, but it must report stage 2 so
             // that the caller knows the new file is in place.
             j.answer = [](bool before, int move) {
                 return !before && move == 1 ? Status(Op::journal, fileops::makeErrorCode(Errc::journalFailed))
                                             : Status::ok();
             };
         },
         value(Errc::journalFailed), 6, 1, 2, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Scene s(Kind::replace);
        testsupport::FaultyFileOps faulty(s.ops);
        RecordingJournal journal;
        // Runs after the layers exist, as a row may change the files, the swap, the faults or the
        // journal's answers.
        row.setup(s, faulty, journal);
        SwapOutcome outcome;
        const Status st = fileops::swapIn(faulty, s.swap, &journal, &outcome);
        EXPECT_TRUE(row.status(st)) << fileops::describe(st);
        EXPECT_EQ(outcome.failure, row.failure);
        EXPECT_EQ(outcome.move, row.move);
        EXPECT_EQ(outcome.stage, row.stage);
        if (row.movedFiles == 0) s.expectOriginal();
        if (row.movedFiles == 1) {
            EXPECT_FALSE(fs::exists(s.game()));
            EXPECT_EQ(readAll(s.backup()), kOld);
        }
        if (row.movedFiles == 2) s.expectSwapped();
        if (row.movedFiles == 3) {
            EXPECT_EQ(readAll(s.game()), kOld);
            EXPECT_EQ(readAll(s.staged()), kNew);
        }
    }
}

TEST(SwapTest, SwapInNeverMovesAcrossVolumes) {
    testsupport::OtherVolumeDir other;
    if (!other.available()) GTEST_SKIP() << "no second volume";
    Scene s(Kind::replace);
    const Path farNew = other.path() / "a.rpf";
    fs::copy_file(s.staged(), farNew);
    s.swap.newPath = farNew;
    // The identity is updated along with the path, so that the refusal comes from the volume and
    // not from a folder mismatch.
    s.swap.newFolder = s.idOf(other.path());
    SwapOutcome outcome;
    const Status st = fileops::swapIn(s.ops, s.swap, nullptr, &outcome);
    EXPECT_EQ(winErrorOf(st), platform::kErrNotSameDevice);
    EXPECT_EQ(st.op, static_cast<int>(Op::swap));
    EXPECT_EQ(st.path, farNew);
    EXPECT_EQ(st.path2, s.game());
    EXPECT_EQ(outcome.failure, 1);
    // The problem lies in move 1, yet it has to be found before move 0; otherwise the game file
    // would be gone with no way to put the new one in.
    EXPECT_EQ(outcome.move, 1);
    EXPECT_EQ(readAll(s.game()), kOld);  // not even move 0 was made
    EXPECT_FALSE(fs::exists(s.backup()));
}

// ---------------------------------------------------------------------------
// swapBack

TEST(SwapTest, SwapBackRestoresFromEveryStage) {
    struct Row {
        Kind kind;
        int stage;
        // Undoing a finished replacement takes two moves, new file back to staging and then backup
        // back to the game folder. Kinds with a single move have no stage 1, and stage 0 needs no
        // move.
        int moves;  // moves swapBack makes
    } rows[] = {
        {Kind::replace, 0, 0}, {Kind::replace, 1, 1}, {Kind::replace, 2, 2}, {Kind::remove, 0, 0},
        {Kind::remove, 2, 1},  {Kind::create, 0, 0},  {Kind::create, 2, 1},
    };
    for (const auto& row : rows) {
        for (bool checked : {true, false}) {
            SCOPED_TRACE(std::string(kindName(row.kind)) + " at stage " + std::to_string(row.stage) +
                         (checked ? " checked" : ""));
            Scene s(row.kind, checked);
            s.toStage(row.stage);
            int callbacks = 0;
            SwapState state;
            // The callback runs once per move, and the state tells where the files stood before
            // the undoing, not after it.
            ASSERT_TRUE(fileops::swapBack(s.ops, s.swap, false, &state, [&] {
                ++callbacks;
                return Status::ok();
            }));
            EXPECT_EQ(state.stage, row.stage);
            EXPECT_EQ(callbacks, row.moves);
            s.expectOriginal();
        }
    }
}

TEST(SwapTest, SwapBackMovesNothingWithoutProof) {
    // Files at no step.
    {
        Scene s(Kind::remove);
        s.toStage(2);
        // The backup file stays in place and only its content changes, so existence alone would
        // still look like a finished removal.
        std::ofstream(s.backup(), std::ios::trunc) << "not the original";
        SwapState state;
        const Status st = fileops::swapBack(s.ops, s.swap, false, &state);
        EXPECT_TRUE(hasFileopsValue(st, Errc::unexpectedState));
        EXPECT_EQ(st.op, static_cast<int>(Op::swap));
        EXPECT_EQ(state.verdict, fileops::kVerdictBackupWrong);
        EXPECT_FALSE(fs::exists(s.game()));
        // Force stands in for missing proof only. Content that is known to be wrong is refused
        // with it as well.
        EXPECT_TRUE(hasFileopsValue(fileops::swapBack(s.ops, s.swap, true), Errc::unexpectedState));
    }
    // No expected hashes: unproven at every stage, even the first; force moves.
    for (int stage : {0, 2}) {
        SCOPED_TRACE(stage);
        Scene s(Kind::replace, false);
        s.swap.originalSha256.clear();
        s.swap.newSha256.clear();
        s.toStage(stage);
        // Refused even at stage 0, where there would be nothing to move: without hashes nobody can
        // say that the game file is the original.
        EXPECT_TRUE(hasFileopsValue(fileops::swapBack(s.ops, s.swap, false), Errc::contentUnproven));
        if (stage == 2) EXPECT_EQ(readAll(s.game()), kNew);
        ASSERT_TRUE(fileops::swapBack(s.ops, s.swap, true));
        s.expectOriginal();
    }
    // The callback can stop it before any move; an exception is a journal failure.
    for (bool throws : {false, true}) {
        Scene s(Kind::replace);
        s.toStage(2);
        // A status from the callback is passed on as it is, here disk full, while an exception
        // becomes journalFailed. In both cases the finished swap must stay in place.
        const Status st = fileops::swapBack(s.ops, s.swap, false, nullptr, [&]() -> Status {
            if (throws) throw std::runtime_error("no");
            return Status::fromWin32(Op::journal, platform::kErrDiskFull);
        });
        EXPECT_TRUE(throws ? hasFileopsValue(st, Errc::journalFailed) : winErrorOf(st) == platform::kErrDiskFull);
        s.expectSwapped();
    }
    // Checked moves refuse a backup folder that is no longer the checked one.
    {
        Scene s(Kind::replace);
        s.toStage(1);
        // The backup folder is replaced by a new one with the same name and the right file in it.
        // Paths and content fit stage 1, so only the folder's identity can give the exchange away.
        fs::rename(s.dir / "backup", s.dir / "backup.old");
        fs::create_directory(s.dir / "backup");
        fs::rename(s.dir / "backup.old" / "a.rpf", s.backup());
        const Status st = fileops::swapBack(s.ops, s.swap, false);
        EXPECT_TRUE(hasFileopsValue(st, Errc::notTheCheckedItem));
        // The refused move leaves the file where it was found, and nothing is put into the game
        // folder.
        EXPECT_EQ(readAll(s.backup()), kOld);
        EXPECT_FALSE(fs::exists(s.game()));
    }
}

// ---------------------------------------------------------------------------
// texts

TEST(SwapTest, DescribesWhereTheFilesAre) {
    fileops::FileState missing;
    missing.path = "/g/backup/a.rpf";
    EXPECT_EQ(fileops::describeFileState("Backup", missing), "\n  Backup: /g/backup/a.rpf - missing");
    // An empty path gives no line at all, so a file that plays no part in a swap does not show up
    // as missing.
    EXPECT_EQ(fileops::describeFileState("Backup", fileops::FileState{}), "");
    // Not text (not UTF-8; on Windows a lone surrogate): shown with a replacement character.
#ifdef _WIN32
    missing.path = Path(L"/g/backup/\xD800.rpf");
#else
    missing.path = "/g/backup/\xE9.rpf";
#endif
    EXPECT_EQ(fileops::describeFileState("Backup", missing), "\n  Backup: /g/backup/\xEF\xBF\xBD.rpf - missing");
    missing.path = "/g/backup/a.rpf";

    fileops::FileState present;
    present.path = "/g/x.rpf";
    present.exists = true;
    present.size = 12;
    EXPECT_EQ(fileops::describeFileState("Game file", present),
              "\n  Game file: /g/x.rpf - present, content not checked, 12 bytes");
    present.content = fileops::kContentNew;
    present.sha256 = std::string(64, 'a');
    EXPECT_EQ(fileops::describeFileState("Game file", present),
              "\n  Game file: /g/x.rpf - has the new content, 12 bytes, SHA-256 " + std::string(64, 'a'));
    // The content, hash and size set above are still there, but for a folder they mean nothing and
    // must not be printed.
    present.isFolder = true;
    EXPECT_EQ(fileops::describeFileState("New file", present), "\n  New file: /g/x.rpf - is a folder");

    // A removal has no new file, so the whole text must go from the game file straight to the
    // backup.
    Scene s(Kind::remove);
    s.toStage(2);
    SwapState state;
    ASSERT_TRUE(fileops::inspectSwap(s.ops, s.swap, state));
    EXPECT_EQ(fileops::describeSwapState(state),
              "The files are where a step of the replacement leaves them.\n  Game file: " + s.game().string() +
                  " - missing\n  Backup: " + s.backup().string() + " - has the original content, " +
                  std::to_string(kOld.size()) + " bytes, SHA-256 " + sha256BufferHex(kOld));
    state.verdict = 5;
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the sentence.
    EXPECT_EQ(fileops::describeSwapState(state).rfind("The backup does not have the content of the original file.\n", 0),
              0u);
    // An unknown verdict has no sentence; the text then starts directly with the lines about the
    // files.
    state.verdict = 42;
    EXPECT_EQ(fileops::describeSwapState(state).rfind("\n  Game file", 0), 0u);
}

// ---------------------------------------------------------------------------
// crashes

// Runs swapIn (args[0] "in") or swapBack ("back") of the scene under args[1]
// (kind args[2], moved by hand to stage args[3]) through a layer that ends the
// process before call args[4].
const testsupport::ChildBody kSwapUntilCrash("swap-until-crash", [](const testsupport::ChildArgs& args) {
    const Path root = args.at(1);
    const auto kind = static_cast<Kind>(std::stoi(args.at(2)));
    const int stage = std::stoi(args.at(3));
    fileops::WindowsFileOps ops;
    // The original game file moves to the backup at stage 1.
    const Path gameFileAt = stage >= 1 ? root / "backup" / "a.rpf" : root / "game" / "x64" / "a.rpf";
    // Only strings reach the child, so it builds the swap anew and reads the identities itself. It
    // does so through ops and not through the crashing layer, which keeps these calls out of the
    // count.
    const Swap swap = Scene::swapIn(ops, root, kind, true, gameFileAt);
    testsupport::CrashingFileOps crashing(ops, std::stoi(args.at(4)));
    // The exit code tells the parent whether a run that was not cut short succeeded: 0 for
    // success, 1 for a failed status.
    if (args.at(0) == "in") return fileops::swapIn(crashing, swap) ? 0 : 1;
    return fileops::swapBack(crashing, swap, false) ? 0 : 1;
});

// The process ends before each call of swapIn in turn; afterwards the files
// stand at a step, and undoing from there (or finishing a swap that never
// started) gives the old or the new state, never a mix.
TEST(SwapCrashTest, EndingTheProcessAtAnyCallLeavesAStep) {
    for (Kind kind : {Kind::replace, Kind::create, Kind::remove}) {
        SCOPED_TRACE(kindName(kind));
        int total = 0;
        {
            Scene dry(kind);
            // With 0 the layer ends nothing and just counts, which gives the number of places to
            // crash at.
            testsupport::CrashingFileOps counting(dry.ops, 0);
            ASSERT_TRUE(fileops::swapIn(counting, dry.swap));
            total = counting.calls();
        }
        // Guards against a count so small that the loop below would prove next to nothing.
        ASSERT_GT(total, 4);
        std::set<int> stagesSeen;
        // One round more than there are calls: with n = total + 1 the crash point is not reached,
        // and the child has to finish with exit code 0.
        for (int n = 1; n <= total + 1; ++n) {
            SCOPED_TRACE("crash before call " + std::to_string(n));
            // Each round gets fresh files, so the damage of one crash does not carry over to the
            // next.
            Scene s(kind);
            const auto end = testsupport::runChild(
                kSwapUntilCrash, {"in", s.dir.path().string(), std::to_string(static_cast<int>(kind)), "0",
                                  std::to_string(n)});
            if (n <= total) {
                ASSERT_TRUE(end.crashed());
            } else {
                ASSERT_TRUE(end.exited);
                ASSERT_EQ(end.exitCode, 0);
            }
            SwapState state;
            ASSERT_TRUE(fileops::inspectSwap(s.ops, s.swap, state));
            ASSERT_EQ(state.verdict, fileops::kVerdictAtStep) << fileops::describeSwapState(state);
            ASSERT_TRUE(state.contentProven);
            // Collected over all rounds to show that the crashes really hit the states between the
            // moves and not just the start.
            stagesSeen.insert(state.stage);
            if (state.stage == 2) s.expectSwapped();
            if (state.stage == 0) {
                s.expectOriginal();
                // A swap that never started can still be made.
                ASSERT_TRUE(fileops::swapIn(s.ops, s.swap));
                s.expectSwapped();
            }
            ASSERT_TRUE(fileops::swapBack(s.ops, s.swap, false));
            s.expectOriginal();
        }
        // Only a replacement can be caught between two moves; the other kinds go from 0 to 2 in
        // one.
        const std::set<int> expected = kind == Kind::replace ? std::set<int>{0, 1, 2} : std::set<int>{0, 2};
        EXPECT_EQ(stagesSeen, expected);
    }
}

// A power loss keeps only what was flushed. Every call of swapIn in turn is
// the last one that reaches the disk; then everything not flushed is lost.
// The files must stand at a step at least as far as the journal was told, and
// every finished move must have been flushed before it was announced.
TEST(SwapCrashTest, OnlyFlushedMovesSurviveAPowerLoss) {
    for (Kind kind : {Kind::replace, Kind::create, Kind::remove}) {
        SCOPED_TRACE(kindName(kind));
        int total = 0;
        {
            Scene dry(kind);
            testsupport::FaultyFileOps counting(dry.ops);
            ASSERT_TRUE(fileops::swapIn(counting, dry.swap));
            total = counting.totalCalls();
        }
        for (int n = 1; n <= total + 1; ++n) {
            SCOPED_TRACE("power lost at call " + std::to_string(n));
            Scene s(kind);
            testsupport::FaultyFileOps faulty(s.ops);
            // From call n on each operation fails, so what swapIn does after the power is gone has
            // no effect on the files.
            faulty.failAllFrom(n);
            // swapIn talks to durable, which keeps track of what has not been flushed and hands
            // the calls to faulty, which passes them to the real operations until the power fails.
            testsupport::DurableFileOps durable(faulty, s.dir.path());
            RecordingJournal journal;
            std::vector<std::size_t> pendingAtAfter;
            // Looks at the unflushed entries at the moment a move is reported as finished; the
            // count must be 0 then, because a journal entry must not run ahead of the disk.
            journal.onEvent = [&](bool before, int) {
                if (!before) pendingAtAfter.push_back(durable.pendingEntries());
            };
            // The result is kept instead of asserted, as failing is the normal case once calls
            // stop getting through.
            const bool finished = static_cast<bool>(fileops::swapIn(durable, s.swap, &journal));
            durable.crash();

            for (std::size_t pending : pendingAtAfter) EXPECT_EQ(pending, 0u);
            SwapState state;
            ASSERT_TRUE(fileops::inspectSwap(s.ops, s.swap, state));
            ASSERT_EQ(state.verdict, fileops::kVerdictAtStep) << fileops::describeSwapState(state);
            int announced = -1;  // the stage the last finished move announced
            for (const auto& e : journal.events) {
                // For a removal move 0 is the only move and so finishes it at stage 2; for a
                // replacement it leads to stage 1.
                if (e == "after 0") announced = kind == Kind::remove ? 2 : 1;
                if (e == "after 1") announced = 2;
            }
            // The files may be further than announced, since the power can fail after the flush
            // but before the report. Being behind would mean that the journal claims a move the
            // disk has lost.
            EXPECT_GE(state.stage, announced);
            if (finished) {
                EXPECT_EQ(state.stage, 2);
                s.expectSwapped();
            }
            ASSERT_TRUE(fileops::swapBack(s.ops, s.swap, false));
            s.expectOriginal();
        }
    }
}

// Where the swapBack walks start: every kind of swap at every stage it can
// stand at after moves.
const struct {
    Kind kind;
    int stage;
} kSwapBackStarts[] = {{Kind::replace, 2}, {Kind::replace, 1}, {Kind::create, 2}, {Kind::remove, 2}};

// The process ends before each call of swapBack in turn, from every stage a
// swap can stand at; afterwards the files stand at a step, and undoing again
// from there gives the old state.
TEST(SwapCrashTest, EndingTheProcessAtAnyCallOfSwapBackLeavesAStep) {
    for (const auto& row : kSwapBackStarts) {
        SCOPED_TRACE(std::string(kindName(row.kind)) + " from stage " + std::to_string(row.stage));
        int total = 0;
        {
            Scene dry(row.kind);
            // The count has to be taken from the same starting stage, as swapBack makes fewer
            // calls when there is less to undo.
            dry.toStage(row.stage);
            testsupport::CrashingFileOps counting(dry.ops, 0);
            ASSERT_TRUE(fileops::swapBack(counting, dry.swap, false));
            total = counting.calls();
        }
        ASSERT_GT(total, 2);
        std::set<int> stagesSeen;
        for (int n = 1; n <= total + 1; ++n) {
            SCOPED_TRACE("crash before call " + std::to_string(n));
            Scene s(row.kind);
            s.toStage(row.stage);
            // The child is told the stage because it must read the original's identity from the
            // backup folder if the file has already been moved there.
            const auto end = testsupport::runChild(
                kSwapUntilCrash, {"back", s.dir.path().string(), std::to_string(static_cast<int>(row.kind)),
                                  std::to_string(row.stage), std::to_string(n)});
            if (n <= total) {
                ASSERT_TRUE(end.crashed());
            } else {
                ASSERT_TRUE(end.exited);
                ASSERT_EQ(end.exitCode, 0);
            }
            SwapState state;
            ASSERT_TRUE(fileops::inspectSwap(s.ops, s.swap, state));
            ASSERT_EQ(state.verdict, fileops::kVerdictAtStep) << fileops::describeSwapState(state);
            ASSERT_TRUE(state.contentProven);
            // Undoing may only go towards stage 0, however often it is cut short.
            ASSERT_LE(state.stage, row.stage);
            stagesSeen.insert(state.stage);
            if (state.stage == 0) s.expectOriginal();
            ASSERT_TRUE(fileops::swapBack(s.ops, s.swap, false));
            s.expectOriginal();
        }
        EXPECT_TRUE(stagesSeen.count(0));
        // A crash before the first call leaves the starting stage, and the full run ends at 0, so
        // both have to turn up. For a replacement from stage 2, stage 1 is not demanded.
        EXPECT_TRUE(stagesSeen.count(row.stage));
    }
}

// A power loss during swapBack keeps only what was flushed: the files must
// stand at a step no further from the start than before, and a swapBack that
// reported success must have left the old state on disk.
TEST(SwapCrashTest, OnlyFlushedMovesOfSwapBackSurviveAPowerLoss) {
    for (const auto& row : kSwapBackStarts) {
        SCOPED_TRACE(std::string(kindName(row.kind)) + " from stage " + std::to_string(row.stage));
        int total = 0;
        {
            Scene dry(row.kind);
            dry.toStage(row.stage);
            testsupport::FaultyFileOps counting(dry.ops);
            ASSERT_TRUE(fileops::swapBack(counting, dry.swap, false));
            total = counting.totalCalls();
        }
        for (int n = 1; n <= total + 1; ++n) {
            SCOPED_TRACE("power lost at call " + std::to_string(n));
            Scene s(row.kind);
            // Done by hand before the durable layer exists, so these moves are not among the ones
            // it can take back in the crash.
            s.toStage(row.stage);
            testsupport::FaultyFileOps faulty(s.ops);
            faulty.failAllFrom(n);
            testsupport::DurableFileOps durable(faulty, s.dir.path());
            std::vector<std::size_t> pendingAtCallback;
            // swapBack asks before each move and has no report after it, so this call is the point
            // at which the previous move must already be on disk.
            const bool finished = static_cast<bool>(fileops::swapBack(durable, s.swap, false, nullptr, [&] {
                pendingAtCallback.push_back(durable.pendingEntries());
                return Status::ok();
            }));
            durable.crash();
            // Each move is announced only when the one before it is on disk.
            for (std::size_t pending : pendingAtCallback) EXPECT_EQ(pending, 0u);
            SwapState state;
            ASSERT_TRUE(fileops::inspectSwap(s.ops, s.swap, state));
            ASSERT_EQ(state.verdict, fileops::kVerdictAtStep) << fileops::describeSwapState(state);
            ASSERT_LE(state.stage, row.stage);
            // Success is a promise that holds through the power loss: the original must be in
            // place without another swapBack.
            if (finished) {
                EXPECT_EQ(state.stage, 0);
                s.expectOriginal();
            }
            // Whatever stage was left, a second attempt with working operations must complete the
            // undoing.
            ASSERT_TRUE(fileops::swapBack(s.ops, s.swap, false));
            s.expectOriginal();
        }
    }
}

}  // namespace
