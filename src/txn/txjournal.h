#pragma once
// The journal of one transaction: its plan file and its state file in the
// journal folder. A live Journal is the only writer of a transaction's state
// and marks: each change is made on a copy of the plan, saved in a whole new
// state file, and only then taken over, so the plan in memory never runs
// ahead of the file on disk, but for moves noted done and not saved yet
// (noteMoveDone). Reading and judging existing journal files never changes
// anything.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/fileops.h"
#include "foundation/swap.h"
#include "txn/tx_records.h"

namespace txjournal {

class GameFolderLooks;
struct ReadAhead;

class Journal {
public:
    Journal(fileops::FileOps& ops, std::filesystem::path gameFolder, std::filesystem::path planPath,
            std::filesystem::path statePath);

    // Creates the journal of a fresh plan (format 3, planned, seq 0, every mark
    // pending): checks the plan rules, refuses existing journal files and an
    // id whose backup or staging folder exists, registers the transaction as
    // prepared, and writes the plan and state files. On failure `out` is empty.
    // With `looks` (of the same game folder), the paths it has seen are not
    // looked at on disk again.
    static fileops::Status create(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                                  const txengine::Plan& plan, std::unique_ptr<Journal>& out,
                                  GameFolderLooks* looks = nullptr);

    // Reads and judges the journal files of one transaction; changes nothing.
    static JournalInfo open(fileops::FileOps& ops, const std::filesystem::path& gameFolder, const std::string& id);
    // What a reader of many journals knows before it judges one of them.
    struct Known {
        // Shared by the plans of every journal of one read of the folder.
        GameFolderLooks* looks = nullptr;
        // A look just taken found the plan and the state file regular files
        // (no link, no folder), and the listing showed no ".new" file of either.
        bool plainFiles = false;
        // The journal folder, open: the files are read through the file
        // layer's read by name in it.
        int folderFd = -1;
        // Both files read ahead (journal_read_ahead.h): when ready, taken
        // instead of reading them, their contents moved out. Only with
        // plainFiles.
        ReadAhead* ahead = nullptr;
    };
    // The same, taking what is known instead of looking again.
    static JournalInfo open(fileops::FileOps& ops, const std::filesystem::path& gameFolder, const std::string& id,
                            const Known& known);

    // Makes the live journal of an existing transaction again, after judging
    // its files and checking them against the register. On failure `out` is empty.
    static fileops::Status reopen(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                                  const std::string& id, std::unique_ptr<Journal>& out, JournalInfo* info = nullptr);

    fileops::Status setState(TxState state);
    // which: 0 the move of the game file to its backup, 1 the move of the new file into place.
    fileops::Status markMoveIntent(int step, int which);
    fileops::Status markMoveDone(int step, int which);
    // Marks a move done in the record held here only; the next save of any
    // kind writes it. A power loss before then leaves the move marked intent,
    // as one between the move and its own save of the mark would: the marks
    // on disk pass through no state the saves one by one could not leave.
    // Spares a save per move.
    fileops::Status noteMoveDone(int step, int which);
    fileops::Status markRestore(int step, Mark mark);
    fileops::Status markFolderIntent(std::size_t folder);
    fileops::Status markFolderDone(std::size_t folder, const fileops::FileIdentity& identity);
    fileops::Status markFolderRolledBack(std::size_t folder, FolderMark mark);

    // Writes a new transaction's plan and state files (the state with seq 1).
    fileops::Status writeNewFiles(const txengine::Plan& plan);
    // Saves the state file of a changed record (seq one higher) and makes it current.
    fileops::Status saveState(txengine::Plan record);

    // Where the files of one step are, judged against its marks.
    fileops::Status inspectStep(int step, StepCheck& out);
    // Inspects every step; while applying, brings move marks up to what the disk shows.
    fileops::Status inspectSteps(std::vector<StepCheck>& out);

    const txengine::Plan& plan() const { return plan_; }
    const std::string& planChecksum() const { return planChecksum_; }
    const std::filesystem::path& gameFolder() const { return gameFolder_; }
    const std::filesystem::path& planPath() const { return planPath_; }
    const std::filesystem::path& statePath() const { return statePath_; }
    bool broken() const { return broken_; }
    fileops::FileOps& ops() { return ops_; }

private:
    friend class StepRecorder;
    fileops::Status changeMove(int step, int which, Mark to, bool save = true);
    // Saves the held record, which the caller has just changed in place, as
    // the next state; on a failure `undo` takes the change back, so the held
    // record stays the one last saved. Spares a copy of the whole plan per save.
    template <typename Undo>
    fileops::Status saveChanged(Undo&& undo);
    // Writes the record's state file through a side file, with its flushes;
    // marks the journal broken when the state file may have been replaced.
    fileops::Status writeStateFile(const txengine::Plan& record);

    fileops::FileOps& ops_;
    std::filesystem::path gameFolder_;
    std::filesystem::path planPath_;
    std::filesystem::path statePath_;
    std::string planChecksum_;
    txengine::Plan plan_;
    bool broken_ = false;
    // Whether a side file of the state file may be on disk. A journal opened
    // again does not know (a crash may have left one), so its first save
    // looks; once this journal has moved its own side file into place, none
    // is there until its next save writes one: the folder's lock keeps every
    // other writer of the journal folder out, and a save that fails before
    // its move leaves this set, so the next save looks again.
    bool sideMayExist_ = true;
};

// Reports each move of one step's verified swap to the journal: the move is
// marked intent (and the hook called) before it is made and done after it.
// With `doneWithNextSave`, a move's done mark is written with the next save
// (the next move's intent, a folder's mark, the next state) instead of by a
// save of its own.
class StepRecorder : public fileops::SwapJournal {
public:
    using Hook = std::function<fileops::Status()>;
    StepRecorder(Journal& journal, int step, Hook hook = {}, bool doneWithNextSave = false);
    ~StepRecorder() override;

    fileops::Status beforeMove(int move, const fileops::Swap& swap) override;
    fileops::Status afterMove(int move, const fileops::Swap& swap) override;

private:
    Journal& journal_;
    int step_;
    Hook hook_;
    bool doneWithNextSave_;
};

// One judgement per transaction found in the journal folder and one per stray
// file there, sorted by id, highest first. Fails only when the folder cannot
// be looked at or listed, or is not a folder (txjournal error 1).
fileops::Status listJournals(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                             std::vector<JournalInfo>& out);
// The same judgements, each shared with the kept judgements of the folder
// (see JournalCache) and never changed: no judgement is copied.
fileops::Status listJournals(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                             std::vector<std::shared_ptr<const JournalInfo>>& out);

// What listJournals finds of one transaction's journal, through the
// program's own file layer: its judgement, made afresh, or null when the
// journal folder holds no file of it. False when the folder cannot be
// looked at, or for any other file layer.
bool listOneJournal(fileops::FileOps& ops, const std::filesystem::path& gameFolder, std::string_view id,
                    std::shared_ptr<const JournalInfo>& out);

// The user's status text of a journal.
std::string describeJournal(const JournalInfo& info);

}  // namespace txjournal
