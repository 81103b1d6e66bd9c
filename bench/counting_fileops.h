#pragma once
// A file layer for benchmarks: passes every call on and counts the flushes
// and what was hashed and copied, so a benchmark can list what a change read,
// wrote and flushed; flushes, new files and renames are also counted by the
// place they touch (see `Place`).
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/fileops.h"

namespace bench {

// Where a path lies: the journal folder, the transaction register (and its
// new file), a staging or backup folder of the working folder, or anywhere
// else (the game's own files).
enum Place { journalPlace = 0, registerPlace, stagingPlace, backupPlace, gamePlace, placeCount };

inline Place placeOf(const fileops::Path& path) {
    const std::string text = path.generic_string();
    if (text.find("/.vintrel/journal") != std::string::npos) return journalPlace;
    if (text.find("/.vintrel/transactions.json") != std::string::npos) return registerPlace;
    if (text.find("/.vintrel/staging") != std::string::npos) return stagingPlace;
    if (text.find("/.vintrel/backup") != std::string::npos) return backupPlace;
    return gamePlace;
}

inline const char* placeName(int place) {
    static const char* const names[] = {"journal", "register", "staging", "backup", "game"};
    return names[place];
}

// Counts by place.
struct PlaceCounts {
    int fileFlushes[placeCount] = {};
    int folderFlushes[placeCount] = {};  // by the place of the folder flushed
    int newFiles[placeCount] = {};
    std::uint64_t newBytes[placeCount] = {};
    int renames[placeCount] = {};  // by the place of the destination
};

class CountingFileOps : public fileops::FileOps {
public:
    using Path = fileops::Path;
    using Status = fileops::Status;

    explicit CountingFileOps(fileops::FileOps& inner) : in(inner) {}
    int flushes = 0;  // files and folders flushed each by itself
    int syncs = 0;    // batches flushed together, one flush of their volume each
    int hashes = 0;
    int copies = 0;
    int moves = 0;
    int links = 0;
    int stats = 0;       // stat calls
    int identities = 0;  // identity and identityIfExists calls
    std::uint64_t hashed = 0;
    std::uint64_t copied = 0;
    std::uint64_t written = 0;  // bytes of new files written and bytes appended (copies apart)
    PlaceCounts by;

    Status stat(const Path& p, fileops::FileInfo& i) override {
        count(stats);
        return in.stat(p, i);
    }
    Status readFile(const Path& p, std::uint64_t m, fileops::Bytes& b) override { return in.readFile(p, m, b); }
    Status listFolder(const Path& p, std::vector<fileops::DirEntry>& e) override { return in.listFolder(p, e); }
    Status hashFile(const Path& p, const std::atomic<bool>* c, Sha256Digest& d, std::uint64_t* s) override {
        std::uint64_t size = 0;
        Status st = in.hashFile(p, c, d, &size);
        if (s) *s = size;
        const std::lock_guard<std::mutex> guard(count_);  // hashes may run on two threads
        ++hashes;
        hashed += size;
        return st;
    }
    Status writeNewFile(const Path& p, const void* d, std::size_t l) override {
        written += l;
        ++by.newFiles[placeOf(p)];
        by.newBytes[placeOf(p)] += l;
        return in.writeNewFile(p, d, l);
    }
    Status copyFile(const Path& s, const Path& d, const std::atomic<bool>* c, Sha256Digest* g,
                    std::uint64_t* z) override {
        std::uint64_t size = 0;
        Status st = in.copyFile(s, d, c, g, &size);
        if (z) *z = size;
        ++copies;
        copied += size;
        return st;
    }
    Status flushFile(const Path& p) override {
        {
            const std::lock_guard<std::mutex> guard(count_);  // a flush may run beside other calls
            ++flushes;
            ++by.fileFlushes[placeOf(p)];
        }
        return in.flushFile(p);
    }
    Status flushFiles(const std::vector<Path>& paths, std::size_t& failedAt) override {
        countBatch(paths, {});
        return in.flushFiles(paths, failedAt);
    }
    Status flushBatch(const std::vector<Path>& files, const std::vector<Path>& folders,
                      std::size_t& failedAt) override {
        countBatch(files, folders);
        return in.flushBatch(files, folders, failedAt);
    }
    Status moveFile(const Path& s, const Path& d, bool r) override {
        Status st = in.moveFile(s, d, r);
        if (st) ++by.renames[placeOf(d)];
        return st;
    }
    Status moveChecked(const Path& s, const Path& d, bool r, const fileops::MoveCheck& c) override {
        fileops::FileInfo info;
        (void)in.stat(s, info);
        Status st = in.moveChecked(s, d, r, c);
        if (st) {
            ++moves;
            ++by.renames[placeOf(d)];
        }
        // A move with a content check hashes the file first.
        if (st && !c.sha256.empty()) {
            ++hashes;
            hashed += info.size;
        }
        return st;
    }
    Status deleteFile(const Path& p) override { return in.deleteFile(p); }
    Status createFolder(const Path& p) override { return in.createFolder(p); }
    Status removeFolder(const Path& p) override { return in.removeFolder(p); }
    Status flushFolder(const Path& p) override {
        {
            const std::lock_guard<std::mutex> guard(count_);
            ++flushes;
            // The working folder's own flush is the register's (it holds it).
            ++by.folderFlushes[p.filename() == ".vintrel" ? registerPlace : placeOf(p / "x")];
        }
        return in.flushFolder(p);
    }
    Status sameVolume(const Path& a, const Path& b, bool& s) override { return in.sameVolume(a, b, s); }
    Status volumeInfo(const Path& p, fileops::VolumeInfo& i) override { return in.volumeInfo(p, i); }
    Status freeSpace(const Path& p, std::uint64_t& b) override { return in.freeSpace(p, b); }
    Status checkExclusive(const Path& p) override { return in.checkExclusive(p); }
    Status identity(const Path& p, fileops::FileIdentity& i) override {
        count(identities);
        return in.identity(p, i);
    }
    Status identityIfExists(const Path& p, fileops::FileIdentity& i, bool& e) override {
        count(identities);
        return in.identityIfExists(p, i, e);
    }
    Status linkFile(const Path& s, const Path& d) override {
        Status st = in.linkFile(s, d);
        if (st) ++links;
        return st;
    }
    Status appendFile(const Path& p, const void* d, std::size_t l) override {
        written += l;
        return in.appendFile(p, d, l);
    }

private:
    // A batch large enough is one flush of its volume (a sync) in the
    // program's own layer; a smaller one a flush of each file and folder.
    void countBatch(const std::vector<Path>& files, const std::vector<Path>& folders) {
        const std::lock_guard<std::mutex> guard(count_);
        const bool together = files.size() + folders.size() >= fileops::kVolumeFlushFrom;
        if (together) ++syncs;
        for (const Path& p : files) {
            if (!together) ++flushes;
            ++by.fileFlushes[placeOf(p)];
        }
        for (const Path& p : folders) {
            if (!together) ++flushes;
            ++by.folderFlushes[placeOf(p / "x")];
        }
    }
    void count(int& counter) {
        const std::lock_guard<std::mutex> guard(count_);
        ++counter;
    }
    fileops::FileOps& in;
    std::mutex count_;
};

}  // namespace bench
