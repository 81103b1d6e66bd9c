#pragma once
// Judgements of journals kept between reads of a folder's status. A journal
// whose plan and state files are what they were when it was judged (same
// file, size, modification and change time, and no pending ".new" file
// beside them) cannot be judged otherwise, so its judgement is taken again
// instead of reading and checking both files. Anything else is judged afresh.
//
// While this program holds the folder's lock (a Hold), nothing else writes
// the journal folder: the journals of transactions that were finished at the
// first read of the hold are taken as they were then, as long as the listing
// still shows both their files and no pending file, without looking at the
// files again. Every other journal is checked as above.
//
// Within a hold the folder's whole status, once read, is also kept (see
// keptStatus) until this program writes the journal folder or the register
// (Writing): while nothing is written, a later read finds what the last one
// found. A write that names what it writes (OwnWrite: the register, or one
// journal) does not drop it: the next read reads that file again (the
// register loaded as any read loads it, the journal listed and judged
// afresh) and takes everything else from the kept status.
//
// Between runs of the program the judgements of journals found present are
// kept in a file beside the journal folder (journal_cache_file.h): the first
// reading in a process takes a judgement from it, as from the judgements kept
// in memory, only for a journal whose files show the marks they had when it
// was judged, and then checks the plan's paths against the game folder as it
// stands, as a fresh judgement would; anything else is judged afresh. The
// file is written at the end of a reading that judged many journals afresh.
//
// Only the program's own file layer (fileops::WindowsFileOps) reads what the
// kept marks describe; through any other layer every journal is judged
// afresh, as before.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/fileops.h"
#include "txn/journal_cache_file.h"
#include "txn/txjournal.h"

namespace txregistry {
struct FolderStatus;
}

namespace txjournal {

struct ReadAhead;

class JournalCache {
public:
    // The cache of one game folder, shared by everything in this program that
    // reads its status through the program's file layer; null for any other
    // layer.
    static JournalCache* forFolder(fileops::FileOps& ops, const std::filesystem::path& gameFolder);

    // What one listing of the journal folder showed of a transaction's files.
    struct Listed {
        bool plan = false, state = false, pending = false;  // pending: a ".new" file of either
    };
    // The journal folder's names, without looking at the files (one pass of
    // the folder, no other calls), as views into `buffer`; false when the
    // folder cannot be listed.
    static bool listNames(int folderFd, std::string& buffer, std::vector<std::string_view>& names);

    // The judgement of one journal: kept, or made by Journal::open and kept
    // when it can only have come from the two files; a kept judgement is
    // handed out shared, never copied. `folderFd` is the open journal folder,
    // `listed` what its listing showed of this id, `looks` shared by the
    // journals of the reading.
    // Called between startReading and endReading, once per id listed, after
    // restoreListed.
    // With `ahead` (only for a journal that wantsReadAhead), its files as
    // read ahead: what opening them showed is taken as their marks.
    std::shared_ptr<const JournalInfo> open(fileops::FileOps& ops, const std::filesystem::path& gameFolder, std::string_view id,
                     int folderFd, const Listed& listed, GameFolderLooks& looks, ReadAhead* ahead = nullptr);
    // Whether the journal `id` would be judged afresh by open, its files
    // read, within this reading (the caller holds mutex()).
    bool wantsReadAhead(std::string_view id, const Listed& listed) const;
    // `folderFd` is the open journal folder; the first reading in a process
    // reads the judgements kept in the file.
    void startReading(const std::filesystem::path& gameFolder, int folderFd);
    // Restores the judgements of the file of the journals listed complete
    // whose files show the marks they had and whose plan's paths pass against
    // the game folder as it stands; open hands them out.
    void restoreListed(const std::filesystem::path& gameFolder, int folderFd,
                       const std::vector<std::pair<std::string_view, Listed>>& ids);
    // Drops the journals that this reading did not find; writes the file of
    // judgements when this reading judged many afresh.
    void endReading(const std::filesystem::path& gameFolder);

    std::mutex& mutex() { return mutex_; }
    // File times come from a coarse clock (on some file systems seconds
    // apart): a file changed twice within one tick keeps its times. A
    // judgement is kept only of files whose last change is at least this long
    // past (3 s; tests shorten it), so that any later change shows.
    static void setSettleTime(long long nanoseconds);
    // The judgements made afresh and kept since the file was read or written
    // that are worth writing it again (32; tests lower it).
    static void setStoreThreshold(std::size_t judgements);
    // Forgets everything kept in memory, as a freshly started program finds
    // it; the next reading reads the file again (for tests and benchmarks).
    void forget();
    // Judgements taken again and made afresh so far, journals looked at
    // (files examined) for either, and readings of the journal folder (for
    // tests and benchmarks).
    std::size_t reused() const { return reused_; }
    // Judgements taken from the file so far.
    std::size_t restored() const { return restored_; }
    std::size_t readings() const { return readings_; }
    std::size_t judged() const { return judged_; }
    std::size_t examined() const { return examined_; }

    // Taken by whoever holds the folder's lock for as long as it holds it.
    class Hold {
    public:
        explicit Hold(JournalCache& cache);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        JournalCache& cache_;
    };
    // A hold on the cache of the folder; null for any file layer but the program's own.
    static std::unique_ptr<Hold> hold(fileops::FileOps& ops, const std::filesystem::path& gameFolder);

    // Whether a hold is on and has not yet taken the finished transactions
    // (the caller holds mutex()).
    bool wantsFinished() const { return holds_ > 0 && !heldTaken_; }
    // The journals of the transactions that the first read of the hold found
    // finished (the caller holds mutex()).
    void takeFinished(std::vector<std::shared_ptr<const JournalInfo>> journals);

    // Taken by this program around every write to a journal folder or a
    // register (of any game folder): from its start to its end no status
    // is kept or handed out again, and none kept before it is handed out
    // after it.
    class Writing {
    public:
        Writing();
        ~Writing();
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;
    };
    // Taken by this program around a write of this folder's register (`id`
    // empty) or of the files of the journal `id`, through the program's file
    // layer: as Writing, except that a status kept before it stays, with
    // that file marked to be read again by the next read. Whether the write
    // succeeds does not matter: the next read reads what it left.
    class OwnWrite {
    public:
        OwnWrite(fileops::FileOps& ops, const std::filesystem::path& gameFolder, std::string id);
        ~OwnWrite();
        OwnWrite(const OwnWrite&) = delete;
        OwnWrite& operator=(const OwnWrite&) = delete;

    private:
        JournalCache* cache_ = nullptr;
        std::string id_;
        unsigned long long before_ = 0;
    };
    // Where the program's writes stood when a read started.
    using WritesSeen = unsigned long long;
    static WritesSeen writesSeen();
    // Whether a hold is on.
    bool held();
    // The journals one listing of the journal folder found, judged.
    using Journals = std::vector<std::shared_ptr<const JournalInfo>>;
    // What an earlier read during this hold found, when the program wrote
    // nothing since but the files named here: their status (null when
    // there is none to take), the journals it rests on, the journals and
    // whether the register written since, and where the writes stood.
    struct KeptStatus {
        std::shared_ptr<const txregistry::FolderStatus> status;
        std::shared_ptr<const Journals> journals;
        std::vector<std::string> written;
        bool registerWritten = false;
        WritesSeen seen = 0;
    };
    KeptStatus keptStatus();
    // Keeps what a read that started at `seen` found (and the journals it
    // rests on), when a hold is on and nothing was written since `seen`.
    void keepStatus(WritesSeen seen, std::shared_ptr<const txregistry::FolderStatus> status,
                    std::shared_ptr<const Journals> journals);
    // Status reads answered from a kept status as it was, and answered from
    // a kept status with the files of the program's writes since read again
    // (for tests and benchmarks).
    std::size_t statusesReused() const { return statusesReused_; }
    std::size_t statusesUpdated() const { return statusesUpdated_; }

private:
    struct Kept {
        FileMark plan, state;
        std::shared_ptr<const JournalInfo> info;
        std::size_t reading = 0;  // the last reading that found it
    };
    struct Held {
        std::shared_ptr<const JournalInfo> info;
        std::size_t reading = 0;
        // Its kept judgement, if it had one when the hold took it: while the
        // journal is held, that one is only ever found, or dropped, with it.
        Kept* kept = nullptr;
    };
    // Looked up by the views of a listing.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    template <typename T>
    using ById = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;
    std::mutex mutex_;
    ById<Kept> kept_;
    ById<Held> held_;
    int holds_ = 0;
    bool heldTaken_ = false;
    std::shared_ptr<const txregistry::FolderStatus> status_;  // kept during a hold
    std::shared_ptr<const Journals> statusJournals_;          // the journals it rests on
    WritesSeen statusSeen_ = 0;                               // the writes it was read after
    std::vector<std::string> written_;                        // journals written since
    bool registerWritten_ = false;                            // the register written since
    std::size_t statusesReused_ = 0;
    std::size_t statusesUpdated_ = 0;
    std::size_t reused_ = 0;
    std::size_t judged_ = 0;
    std::size_t examined_ = 0;
    std::size_t readings_ = 0;
    std::size_t restored_ = 0;
    std::string name_;  // scratch for file names
    // The judgements of the file, by id, until a reading takes or drops them.
    struct Stored {
        FileMark plan, state;
        std::string_view rest;  // decodeJudgement's
        std::shared_ptr<const JournalInfo> restored;  // by restoreListed
    };
    std::string storeBytes_;  // the file's, until the reading ends
    std::unordered_map<std::string_view, Stored> stored_;
    bool storeRead_ = false;        // the file was read in this process
    FileMark folderMark_;           // the journal folder's at this reading (volume and file id)
    bool folderKnown_ = false;
    std::size_t freshSinceStore_ = 0;  // judgements made afresh and kept since

    static bool markAt(int folderFd, std::string_view id, const char* ending, std::string& name, FileMark& mark);

    bool markOf(int folderFd, std::string_view id, const char* ending, FileMark& mark);
    static void markFrom(const fileops::OpenedFile& opened, FileMark& mark);
    void dropStatus();  // the caller holds mutex_
};

}  // namespace txjournal
