#pragma once
// Judgements of journals kept between reads of a folder's status. A journal
// whose plan and state files are what they were when it was judged (same
// file, size, modification and change time, and no pending ".new" file
// beside them) cannot be judged otherwise, so its judgement is taken again
// instead of reading and checking both files. Anything else is judged afresh.
//
// Only the program's own file layer (fileops::WindowsFileOps) reads what the
// kept marks describe; through any other layer every journal is judged
// afresh, as before.
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "foundation/fileops.h"
#include "txn/txjournal.h"

namespace txjournal {

class JournalCache {
public:
    // The cache of one game folder, shared by everything in this program that
    // reads its status through the program's file layer; null for any other
    // layer.
    static JournalCache* forFolder(fileops::FileOps& ops, const std::filesystem::path& gameFolder);

    // The judgement of one journal: kept, or made by Journal::open and kept
    // when it can only have come from the two files.
    JournalInfo open(fileops::FileOps& ops, const std::filesystem::path& gameFolder, const std::string& id);
    // Drops the journals that are no longer there.
    void keepOnly(const std::unordered_set<std::string>& ids);

    std::mutex& mutex() { return mutex_; }
    // File times come from a coarse clock (on some file systems seconds
    // apart): a file changed twice within one tick keeps its times. A
    // judgement is kept only of files whose last change is at least this long
    // past (3 s; tests shorten it), so that any later change shows.
    static void setSettleTime(long long nanoseconds);
    // Judgements taken again and made afresh so far (for tests and benchmarks).
    std::size_t reused() const { return reused_; }
    std::size_t judged() const { return judged_; }

private:
    struct FileMark {
        unsigned long long device = 0, inode = 0, size = 0;
        long long modified = 0, changed = 0;  // nanoseconds
        bool operator==(const FileMark& other) const;
    };
    struct Kept {
        FileMark plan, state;
        JournalInfo info;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Kept> kept_;
    std::size_t reused_ = 0;
    std::size_t judged_ = 0;

    static bool markOf(const std::filesystem::path& path, FileMark& mark);
    static bool absent(const std::filesystem::path& path);
};

}  // namespace txjournal
