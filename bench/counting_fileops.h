#pragma once
// A file layer for benchmarks: passes every call on and counts the flushes
// and what was hashed and copied, so a benchmark can list what a change read,
// wrote and flushed.
#include <cstdint>
#include <vector>

#include "foundation/fileops.h"

namespace bench {

class CountingFileOps : public fileops::FileOps {
public:
    using Path = fileops::Path;
    using Status = fileops::Status;

    explicit CountingFileOps(fileops::FileOps& inner) : in(inner) {}
    int flushes = 0;
    int hashes = 0;
    int copies = 0;
    int moves = 0;
    std::uint64_t hashed = 0;
    std::uint64_t copied = 0;
    std::uint64_t written = 0;  // bytes of new files written (copies apart)

    Status stat(const Path& p, fileops::FileInfo& i) override { return in.stat(p, i); }
    Status readFile(const Path& p, std::uint64_t m, fileops::Bytes& b) override { return in.readFile(p, m, b); }
    Status listFolder(const Path& p, std::vector<fileops::DirEntry>& e) override { return in.listFolder(p, e); }
    Status hashFile(const Path& p, const std::atomic<bool>* c, Sha256Digest& d, std::uint64_t* s) override {
        std::uint64_t size = 0;
        Status st = in.hashFile(p, c, d, &size);
        if (s) *s = size;
        ++hashes;
        hashed += size;
        return st;
    }
    Status writeNewFile(const Path& p, const void* d, std::size_t l) override {
        written += l;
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
        ++flushes;
        return in.flushFile(p);
    }
    Status moveFile(const Path& s, const Path& d, bool r) override { return in.moveFile(s, d, r); }
    Status moveChecked(const Path& s, const Path& d, bool r, const fileops::MoveCheck& c) override {
        fileops::FileInfo info;
        (void)in.stat(s, info);
        Status st = in.moveChecked(s, d, r, c);
        if (st) ++moves;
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
        ++flushes;
        return in.flushFolder(p);
    }
    Status sameVolume(const Path& a, const Path& b, bool& s) override { return in.sameVolume(a, b, s); }
    Status volumeInfo(const Path& p, fileops::VolumeInfo& i) override { return in.volumeInfo(p, i); }
    Status freeSpace(const Path& p, std::uint64_t& b) override { return in.freeSpace(p, b); }
    Status checkExclusive(const Path& p) override { return in.checkExclusive(p); }
    Status identity(const Path& p, fileops::FileIdentity& i) override { return in.identity(p, i); }

private:
    fileops::FileOps& in;
};

}  // namespace bench
