/*
 * Keeps a journal of successful changes that were not flushed, so that a crash can be acted out on
 * real folders. The before hooks take hard links of files about to vanish; the after hooks add a
 * journal entry or, for a flush, strike entries off. crash() undoes what is left, cuts file data
 * back and ends in settle(), which empties the journal. Data is tracked by inode and entries by
 * normalised path, so a rename does not lose unflushed bytes.
 */
#include "support/durable_fileops.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/fs.h"
#include "support/tempdir.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Gives a path one spelling, so that folders can be compared with ==. It works on the text alone
// and does not resolve symbolic links. A trailing slash leaves an empty file name, which is cut:
// "/tmp/t1/" becomes "/tmp/t1", while "/" has no relative part and stays.
Path normal(const Path& p) {
    std::error_code ec;
    Path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    abs = abs.lexically_normal();
    if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
    return abs;
}

Path folderOf(const Path& p) { return normal(p).parent_path(); }

}  // namespace

bool DurableFileOps::Change::durable() const {
    return std::all_of(flushed.begin(), flushed.end(), [](bool f) { return f; });
}

DurableFileOps::DurableFileOps(fileops::FileOps& inner, Path root) : ForwardingFileOps(inner), root_(normal(root)) {
    static int counter = 0;
    // The scratch folder lies outside root_, so the walk in crash() does not meet the kept links.
    // For root "/tmp/t1", process 42 and the first instance it is "/tmp/t1.durable-42-1"; the
    // counter keeps instances of one process apart.
    scratch_ = root_.parent_path() /
               (root_.filename().string() + ".durable-" + std::to_string(platform::currentProcessId()) + "-" + std::to_string(++counter));
    std::error_code ec;
    fs::create_directories(scratch_, ec);
}

DurableFileOps::~DurableFileOps() {
    std::error_code ec;
    testsupport::removeAll(scratch_, ec);
}

std::size_t DurableFileOps::pendingEntries() const {
    return static_cast<std::size_t>(
        std::count_if(changes_.begin(), changes_.end(), [](const Change& c) { return !c.durable(); }));
}

void DurableFileOps::settle() {
    for (auto& c : changes_) dropCopy(c.saved);
    changes_.clear();
    for (auto& [inode, link] : pendingData_) dropCopy(link);
    pendingData_.clear();
    for (auto& [inode, kept] : pendingAppends_) dropCopy(kept.first);
    pendingAppends_.clear();
}

namespace {

// The volume and file index of a regular file (not following a link).
std::optional<std::pair<unsigned long long, unsigned long long>> regularFileInode(const Path& file) {
    platform::FileStatus st;
    if (platform::statPath(file, st, platform::Follow::no) != 0 || !st.isFile()) return std::nullopt;
    return std::make_pair(static_cast<unsigned long long>(st.device), static_cast<unsigned long long>(st.inode));
}

}  // namespace

// A hard link keeps the inode alive after its other names are gone, and resizing through it
// changes the file under each of its names. The result is empty for anything but a regular file or
// when linking fails, and callers carry on without a copy.
Path DurableFileOps::keepLink(const Path& file) {
    if (!regularFileInode(file)) return {};
    const Path copy = scratch_ / ("kept-" + std::to_string(++nextCopy_));
    std::error_code ec;
    fs::create_hard_link(file, copy, ec);
    if (ec) return {};
    return copy;
}

void DurableFileOps::dropCopy(Path& saved) {
    std::error_code ec;
    if (!saved.empty()) fs::remove(saved, ec);
    saved.clear();
}

void DurableFileOps::addDataPending(const Path& file) {
    const auto found = regularFileInode(file);
    if (!found) return;
    const Inode inode = *found;
    // An inode already listed keeps its first link. An empty link is stored too, since crash()
    // then looks for the file by inode under root_.
    if (!pendingData_.count(inode)) pendingData_[inode] = keepLink(file);
}

std::optional<Status> DurableFileOps::before(Slot slot, const Path& path, const Path&) {
    if (slot == Slot::deleteFile) pendingSave_ = keepLink(path);
    if (slot == Slot::appendFile) {
        platform::FileStatus st;
        if (platform::statPath(path, st, platform::Follow::no) == 0 && st.isFile()) {
            const Inode inode{static_cast<unsigned long long>(st.device), static_cast<unsigned long long>(st.inode)};
            // Only the first append since the last flush records a size: from 100 bytes, appends
            // of 20 and 30 leave 100 here, and crash() cuts the file back to that.
            if (!pendingAppends_.count(inode)) pendingAppends_[inode] = {keepLink(path), st.size};
        }
    }
    return std::nullopt;
}

void DurableFileOps::beforeMove(Slot, const Path& source, const Path& destination, bool replace) {
    pendingSave_ = replace ? keepLink(destination) : Path();
}

// Runs for calls other than moves, as afterMove() does not pass on to it. A failed call adds
// nothing to the journal.
void DurableFileOps::after(Slot slot, const Path& path, const Path& path2, const Status& result) {
    if (!result) {
        if (slot == Slot::deleteFile) dropCopy(pendingSave_);
        return;
    }
    switch (slot) {
        case Slot::writeNewFile:
            changes_.push_back(Change{Kind::addedFile, normal(path), {}, {}, {folderOf(path)}, {false}});
            addDataPending(path);
            break;
        case Slot::copyFile:
            changes_.push_back(Change{Kind::addedFile, normal(path2), {}, {}, {folderOf(path2)}, {false}});
            addDataPending(path2);
            break;
        case Slot::linkFile:
            // A new name only: the data is the source's, durable or pending as it was.
            changes_.push_back(Change{Kind::addedFile, normal(path2), {}, {}, {folderOf(path2)}, {false}});
            break;
        case Slot::createFolder:
            changes_.push_back(Change{Kind::addedFolder, normal(path), {}, {}, {folderOf(path)}, {false}});
            break;
        case Slot::deleteFile:
            changes_.push_back(Change{Kind::removedFile, normal(path), {}, pendingSave_, {folderOf(path)}, {false}});
            // The Change now owns the link, so the path is only forgotten here; dropCopy() would
            // delete the file that crash() may have to put back.
            pendingSave_.clear();
            break;
        case Slot::removeFolder:
            changes_.push_back(Change{Kind::removedFolder, normal(path), {}, {}, {folderOf(path)}, {false}});
            break;
        case Slot::flushFolder: {
            const Path folder = normal(path);
            // The changes still open keep their order, which the backward walk in crash() relies
            // on.
            std::vector<Change> open;
            for (auto& c : changes_) {
                for (std::size_t i = 0; i < c.folders.size(); ++i)
                    if (c.folders[i] == folder) c.flushed[i] = true;
                // Changes that are durable now need their kept copies no more.
                if (c.durable()) dropCopy(c.saved);
                else open.push_back(std::move(c));
            }
            changes_ = std::move(open);
            break;
        }
        case Slot::flushFile: {
            platform::FileStatus st;
            if (platform::statPath(path, st, platform::Follow::no) == 0) {
                const auto it = pendingData_.find(
                    {static_cast<unsigned long long>(st.device), static_cast<unsigned long long>(st.inode)});
                if (it != pendingData_.end()) {
                    dropCopy(it->second);
                    pendingData_.erase(it);
                }
                const auto appended = pendingAppends_.find(
                    {static_cast<unsigned long long>(st.device), static_cast<unsigned long long>(st.inode)});
                if (appended != pendingAppends_.end()) {
                    dropCopy(appended->second.first);
                    pendingAppends_.erase(appended);
                }
            }
            break;
        }
        default:
            break;
    }
}

void DurableFileOps::afterMove(Slot, const Path& source, const Path& destination, bool, const Status& result) {
    if (!result) {
        dropCopy(pendingSave_);
        return;
    }
    Change c{Kind::moved, normal(source), normal(destination), pendingSave_, {folderOf(source)}, {false}};
    pendingSave_.clear();
    if (folderOf(destination) != c.folders[0]) {
        c.folders.push_back(folderOf(destination));
        c.flushed.push_back(false);
    }
    changes_.push_back(std::move(c));
}

void DurableFileOps::crash() {
    std::error_code ec;
    // The order matters: after writing "a" and moving it to "b", the move is undone before the new
    // entry "a" is removed. The other way round the removal would find nothing and "a" would
    // remain.
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
        Change& c = *it;
        if (c.durable()) continue;
        switch (c.kind) {
            case Kind::addedFile:
                fs::remove(c.path, ec);
                break;
            case Kind::removedFile:
                if (!c.saved.empty()) fs::rename(c.saved, c.path, ec);
                c.saved.clear();
                break;
            case Kind::moved:
                // The moved file must leave path2 first, or putting the replaced file back would
                // overwrite it.
                fs::rename(c.path2, c.path, ec);
                if (!c.saved.empty()) fs::rename(c.saved, c.path2, ec);
                c.saved.clear();
                break;
            case Kind::addedFolder:
                testsupport::removeAll(c.path, ec);
                break;
            case Kind::removedFolder:
                // The folder comes back empty; unflushed deletions of its contents are older and
                // are undone later in the walk.
                fs::create_directory(c.path, ec);
                break;
        }
    }
    // Appended bytes that never reached the disk.
    for (auto& [inode, kept] : pendingAppends_)
        if (!kept.first.empty()) fs::resize_file(kept.first, kept.second, ec);
    // Data that never reached the disk: whatever names survived, the bytes did not.
    bool unlinked = false;
    // This must follow the append step: a new file that was also appended to is in both maps, and
    // resizing it to its recorded size after emptying it would fill it with zeros.
    for (auto& [inode, link] : pendingData_) {
        if (link.empty()) unlinked = true;
        else fs::resize_file(link, 0, ec);
    }
    if (unlinked) {
        for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const auto inode = regularFileInode(it->path());
            if (!inode) continue;
            const auto found = pendingData_.find(*inode);
            // A separate error code, because ec ends the loop and one failed resize should not
            // stop the walk.
            std::error_code resized;
            if (found != pendingData_.end() && found->second.empty()) fs::resize_file(it->path(), 0, resized);
        }
    }
    settle();
}

}  // namespace testsupport
