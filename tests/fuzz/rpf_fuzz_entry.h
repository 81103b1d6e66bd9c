#pragma once
// One fuzz input through the RPF reader: open it as an archive (whole and as
// a slice), list it, read every file, check its tables and resources, and
// descend into nested archives. Shared by the libFuzzer target and by the
// unit test that replays the seed inputs, so both run the same code.
//
// The input is put in an anonymous in-memory file (memfd) and opened through
// /proc/self/fd, so the reader takes its ordinary path-based route. Breaking
// one of the reader's own promises calls __builtin_trap().
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rpf/rpf_check.h"
#include "rpf/rpf_reader.h"

namespace rpffuzz {

// Work per level is bounded so that one input cannot take long: a hostile
// table can point thousands of entries at the same compressed data.
inline constexpr int kMaxReads = 64;
inline constexpr int kMaxResourceChecks = 8;
inline constexpr int kMaxNestedPerLevel = 4;
inline constexpr int kMaxNesting = 4;

#define RPFFUZZ_ASSERT(cond) \
    do {                     \
        if (!(cond)) __builtin_trap(); \
    } while (0)

inline void exerciseLevel(const RpfReader& reader, int nesting) {
    RPFFUZZ_ASSERT(reader.isOpen());
    RPFFUZZ_ASSERT(reader.version() == 7);
    (void)reader.encryptionName();
    const RpfReader::IntegrityReport report = reader.integrityReport();
    RPFFUZZ_ASSERT(report.errors.size() <= RpfReader::IntegrityReport::kMaxErrors);
    if (reader.isEncrypted()) {
        RPFFUZZ_ASSERT(report.status == 3 && report.errors.empty());
        RPFFUZZ_ASSERT(reader.entries().empty());
        RPFFUZZ_ASSERT(reader.findEntry("a") == nullptr);
        return;
    }
    RPFFUZZ_ASSERT(report.status == (report.errors.empty() ? 1 : 2));
    RPFFUZZ_ASSERT(reader.entries().size() == reader.entryCount());
    RPFFUZZ_ASSERT(reader.unreachedEntries() < reader.entryCount());

    int reads = 0, resourceChecks = 0, nested = 0;
    std::vector<std::uint8_t> out;
    reader.forEachFile([&](const std::string& path, const RpfEntry& entry) {
        RPFFUZZ_ASSERT(!entry.isFolder());
        (void)reader.findEntry(path);
        (void)reader.checkEntryData(entry);
        if (reads < kMaxReads) {
            ++reads;
            if (reader.readFileData(entry, out)) {
                if (entry.isFile() && entry.compressed)
                    RPFFUZZ_ASSERT(out.size() == entry.uncompressedSize);
                else
                    RPFFUZZ_ASSERT(out.size() == entry.size);
                RPFFUZZ_ASSERT(out.size() <= kRpfMaxEntryData);
            } else {
                RPFFUZZ_ASSERT(out.empty());
            }
        }
        if (entry.isResource() && resourceChecks < kMaxResourceChecks) {
            ++resourceChecks;
            RpfResourceSizes sizes;
            const RpfResourceCheck verdict = reader.checkResource(entry, &sizes);
            if (verdict == RpfResourceCheck::Ok) RPFFUZZ_ASSERT(sizes.actual == sizes.declared);
        }
        if (nesting < kMaxNesting && nested < kMaxNestedPerLevel) {
            RpfReader child;
            if (reader.openNested(entry, child)) {
                ++nested;
                // Every nested level lies strictly inside its parent.
                RPFFUZZ_ASSERT(child.sliceOffset() > reader.sliceOffset());
                RPFFUZZ_ASSERT(child.sliceOffset() + child.sliceSize() <= reader.sliceOffset() + reader.sliceSize());
                exerciseLevel(child, nesting + 1);
            }
        }
    });
}

// The anonymous file that holds the current input.
class InputFile {
public:
    InputFile() : fd_(::memfd_create("rpf-fuzz", MFD_CLOEXEC)) {
        if (fd_ < 0) __builtin_trap();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~InputFile() { ::close(fd_); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::string& set(const std::uint8_t* data, std::size_t size) {
        if (::ftruncate(fd_, 0) != 0) __builtin_trap();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) __builtin_trap();
            done += static_cast<std::size_t>(n);
        }
        return path_;
    }

private:
    int fd_;
    std::string path_;
};

inline int runOne(const std::uint8_t* data, std::size_t size) {
    static InputFile file;
    const std::string& path = file.set(data, size);

    RpfReader reader;
    if (reader.open(path)) exerciseLevel(reader, 0);
    else RPFFUZZ_ASSERT(!reader.isOpen() && reader.entries().empty());

    // The same bytes seen as a slice of a larger file.
    if (size > 512) {
        RpfReader slice;
        if (slice.open(path, 512, size - 512)) exerciseLevel(slice, 0);
    }

    (void)rpfCheckLooseResource(data, size, nullptr);
    return 0;
}

}  // namespace rpffuzz
