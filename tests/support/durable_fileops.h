#pragma once
// A file layer that models what survives a power loss: only what was flushed,
// with folder entries and file data apart, as a POSIX file system keeps them.
//
// DurableFileOps passes every call on to a real file layer and remembers what
// is not durable yet:
//   - entries: each name added to or removed from a folder (a new file, a new
//     or removed folder, a deleted file) until flushFolder of that folder; a
//     move, which journalling file systems make as one change, until both of
//     its folders were flushed.
//   - data: the bytes of a new file until flushFile of it, wherever its name
//     has gone since. A flushed entry survives whatever its file's data, so a
//     file renamed into place before its data was flushed comes back empty.
//     Bytes appended to a file until flushFile of it: the file comes back
//     with the size it had when its first unflushed append began.
// crash() then undoes, newest first, every entry change that is not durable,
// on the real folders, and empties every file whose data was never flushed.
// Files that the test makes directly count as durable.
#include <cstddef>
#include <cstdint>
#include <map>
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
    // New files whose data was not flushed, and files with appended bytes not flushed.
    std::size_t pendingData() const { return pendingData_.size() + pendingAppends_.size(); }
    // Counts everything as durable, as if all was flushed.
    void settle();

protected:
    std::optional<Status> before(Slot slot, const Path& path, const Path& path2) override;
    void after(Slot slot, const Path& path, const Path& path2, const Status& result) override;
    void beforeMove(Slot slot, const Path& source, const Path& destination, bool replace) override;
    void afterMove(Slot slot, const Path& source, const Path& destination, bool replace,
                   const Status& result) override;

private:
    enum class Kind { addedFile, removedFile, addedFolder, removedFolder, moved };
    // One change of folder entries. `saved` is a kept link of the file that a
    // delete removed or a move replaced, so it can be put back.
    struct Change {
        Kind kind;
        Path path;   // the entry (for a move: the source)
        Path path2;  // for a move: the destination
        Path saved;
        std::vector<Path> folders;
        std::vector<bool> flushed;
        bool durable() const;
    };
    using Inode = std::pair<unsigned long long, unsigned long long>;

    Path keepLink(const Path& file);
    void dropCopy(Path& saved);
    void addDataPending(const Path& file);

    Path root_;
    Path scratch_;
    int nextCopy_ = 0;
    Path pendingSave_;  // the file a delete or a replacing move is about to remove
    std::vector<Change> changes_;
    std::map<Inode, Path> pendingData_;  // new files' inodes and a kept link of each (may be empty)
    // Files appended to since their last flush: a kept link and the size before.
    std::map<Inode, std::pair<Path, std::uint64_t>> pendingAppends_;
};

}  // namespace testsupport
