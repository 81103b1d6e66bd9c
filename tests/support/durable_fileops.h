#pragma once
// A file layer that models what survives a power loss: only what was flushed.
//
// DurableFileOps passes every call on to a real file layer and remembers the
// changes that are not durable yet: a new file's data until flushFile of it;
// an entry created, moved, deleted or removed in a folder until flushFolder of
// that folder (a move needs both of its folders flushed). crash() then undoes,
// newest first, every change that is not durable, on the real folders, and
// empties every file whose data was never flushed, so a missing flush shows as
// a test failure. Files that the test makes directly count as durable.
#include <cstddef>
#include <set>
#include <utility>
#include <vector>

#include "support/faulty_fileops.h"

namespace testsupport {

class DurableFileOps : public ForwardingFileOps {
public:
    // `root` is the folder whose files crash() checks for unflushed data;
    // copies of replaced and deleted files are kept in a scratch folder beside
    // it (on the same volume) until they are durable gone.
    DurableFileOps(fileops::FileOps& inner, Path root);
    ~DurableFileOps() override;

    // Undoes what was not flushed, as a crash would lose it. Afterwards
    // everything on disk counts as durable.
    void crash();
    // Changes of folder entries not yet made durable by a folder flush.
    std::size_t pendingEntries() const;
    // New files whose data was not flushed.
    std::size_t pendingData() const { return pendingData_.size(); }
    // Counts everything as durable, as if all was flushed.
    void settle();

protected:
    std::optional<Status> before(Slot slot, const Path& path, const Path& path2) override;
    void after(Slot slot, const Path& path, const Path& path2, const Status& result) override;
    void beforeMove(Slot slot, const Path& source, const Path& destination, bool replace) override;
    void afterMove(Slot slot, const Path& source, const Path& destination, bool replace,
                   const Status& result) override;

private:
    enum class Kind { createdFile, createdFolder, moved, deleted, removedFolder };
    struct Change {
        Kind kind;
        Path path;   // the entry (for a move: the source)
        Path path2;  // for a move: the destination
        Path saved;  // a kept copy of a deleted or replaced file
        std::vector<Path> folders;
        std::vector<bool> flushed;
        bool durable() const;
    };

    Path keepCopy(const Path& file);
    void dropCopy(Path& saved);
    void addDataPending(const Path& file);

    Path root_;
    Path scratch_;
    int nextCopy_ = 0;
    Path pendingSave_;
    std::vector<Change> changes_;
    std::set<std::pair<unsigned long long, unsigned long long>> pendingData_;  // (device, inode)
};

}  // namespace testsupport
