#pragma once
// One fuzz input through the RPF writer and the in-place replacement: the
// input is taken as a source archive, copied with changes (a new file, a
// replaced file, a removal, a change inside a nested archive and, for some
// inputs, a resource of more than 16 MiB whose size goes into its header), and
// one of its binary files is replaced in place in a copy of it. Whatever the
// input, a call that reports success must leave an archive that the reader
// finds sound and that holds exactly what was asked for; a call that fails
// must leave nothing behind. Shared by the libFuzzer target and the replay
// test.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "rpf/rpf_reader.h"
#include "rpf/rpf_replace.h"
#include "rpf/rpf_writer.h"

namespace rpffuzz {

#ifndef RPFFUZZ_ASSERT
#define RPFFUZZ_ASSERT(cond) \
    do {                     \
        if (!(cond)) __builtin_trap(); \
    } while (0)
#endif

// A private folder for the files of the writer, made once per process and
// removed at its end; the archives are written into its "out" folder.
class WriteFolder {
public:
    WriteFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "rpf-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) __builtin_trap();
        path_ = pattern;
        std::filesystem::create_directories(path_ / "out");
    }
    ~WriteFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline const std::filesystem::path& writeFolder() {
    static const WriteFolder folder;
    return folder.path();
}

inline bool folderHoldsOnly(const std::filesystem::path& folder, const std::vector<std::string>& names) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        bool known = false;
        for (const auto& n : names) known = known || e.path().filename() == n;
        if (!known) return false;
        ++count;
    }
    return count == names.size();
}

// A resource of at least 16 MiB that does not compress: its stored size
// does not fit the entry's 24 bits, so the writer puts it into the header.
inline std::vector<std::uint8_t> hugeResource(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kPages = 16u << 20;
    std::vector<std::uint8_t> rsc(16 + kPages + 5 * (kPages / 65535 + 1));
    // "RSC7", version, system flags (16 MiB of pages), graphics flags.
    const std::uint8_t head[16] = {'R', 'S', 'C', '7', 2, 0, 0, 0, 0x0F, 0, 0, 0x08, 0, 0, 0, 0};
    std::memcpy(rsc.data(), head, 16);
    // A stored deflate stream: blocks of at most 65535 bytes of the input,
    // repeated, with a little mixing so they do not repeat exactly.
    std::size_t at = 16, done = 0;
    std::uint32_t mix = 2166136261u;
    while (done < kPages) {
        const std::size_t n = std::min<std::size_t>(65535, kPages - done);
        rsc[at++] = done + n == kPages ? 1 : 0;
        rsc[at++] = static_cast<std::uint8_t>(n);
        rsc[at++] = static_cast<std::uint8_t>(n >> 8);
        rsc[at++] = static_cast<std::uint8_t>(~n);
        rsc[at++] = static_cast<std::uint8_t>(~n >> 8);
        for (std::size_t i = 0; i < n; ++i) {
            mix = (mix ^ (size ? data[(done + i) % size] : 0)) * 16777619u;
            rsc[at++] = static_cast<std::uint8_t>(mix >> 13);
        }
        done += n;
    }
    rsc.resize(at);
    return rsc;
}

// True when the copy with changes succeeded.
inline bool exerciseWriter(const std::string& source, const std::uint8_t* data, std::size_t size, bool huge) {
    RpfReader reader;
    if (!reader.open(source) || reader.isEncrypted()) return false;
    // A damaged source (names twice in a folder, unsorted ones) may be copied
    // as it is; only a sound one must give a sound copy.
    const bool sound = reader.integrityReport().status == 1;
    const std::filesystem::path folder = writeFolder() / "out";

    // The changes: one new file, the first and the last binary file of the
    // root level replaced and removed, a file added in the first nested archive.
    std::string firstFile, lastFile, firstNested;
    reader.forEachFile([&](const std::string& path, const RpfEntry& entry) {
        if (!entry.isFile()) return;
        if (firstFile.empty()) firstFile = path;
        lastFile = path;
        if (firstNested.empty() && path.size() > 4 && path.compare(path.size() - 4, 4, ".rpf") == 0) firstNested = path;
    });
    std::vector<rpf::FileChange> changes;
    rpf::FileChange added;
    added.path = "fuzz/added.txt";
    added.data.assign(data, data + std::min<std::size_t>(size, 700));
    changes.push_back(added);
    if (!firstFile.empty() && firstFile != firstNested) {
        rpf::FileChange replaced;
        replaced.path = firstFile;
        replaced.data.assign(data + size / 2, data + size);
        changes.push_back(replaced);
    }
    if (!lastFile.empty() && lastFile != firstFile && lastFile != firstNested) {
        rpf::FileChange removed;
        removed.path = lastFile;
        removed.removed = true;
        changes.push_back(removed);
    }
    if (!firstNested.empty()) {
        rpf::FileChange inner;
        inner.path = firstNested + "/inner/added.bin";
        inner.data.assign(data, data + std::min<std::size_t>(size, 300));
        changes.push_back(inner);
    }
    if (huge) {
        rpf::FileChange big;
        big.path = "fuzz/big.ydr";
        big.data = hugeResource(data, size);
        changes.push_back(big);
    }

    const std::filesystem::path destination = folder / "copy.rpf";
    std::string error;
    std::vector<std::string> warnings;
    const bool copied = rpf::copyWithChanges(source, changes, destination, error, nullptr, &warnings);
    if (copied) {
        RPFFUZZ_ASSERT(warnings.size() <= 200);
        RpfReader out;
        RPFFUZZ_ASSERT(out.open(destination));
        if (sound) {
            RPFFUZZ_ASSERT(out.integrityReport().status == 1);
            std::vector<std::uint8_t> back;
            RPFFUZZ_ASSERT(out.readFile("fuzz/added.txt", back) && back == changes[0].data);
        }
        if (huge && sound) {
            const RpfEntry* big = out.findEntry("fuzz/big.ydr");
            RPFFUZZ_ASSERT(big && big->isResource() && big->size == changes.back().data.size());
        }
        std::filesystem::remove(destination);
    }
    RPFFUZZ_ASSERT(folderHoldsOnly(folder, {}));

    // In place, in a copy of the input.
    if (firstFile.empty() || firstFile == firstNested) return copied;
    const std::filesystem::path copy = folder / "inplace.rpf";
    {
        const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) __builtin_trap();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) __builtin_trap();
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    std::vector<std::uint8_t> fresh(data, data + std::min<std::size_t>(size, 1000));
    fresh.push_back(0x5A);
    if (rpf::replaceInPlace(copy, firstFile, fresh, error) && sound) {
        RpfReader after;
        RPFFUZZ_ASSERT(after.open(copy));
        std::vector<std::uint8_t> back;
        RPFFUZZ_ASSERT(after.readFile(firstFile, back) && back == fresh);
    }
    std::filesystem::remove(copy);
    return copied;
}

// The libFuzzer entry: the input as a file, then the writer and the in-place
// replacement on it; about one input in 64 also adds a resource of 16 MiB.
inline int runWrite(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path source = writeFolder() / "source.rpf";
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) __builtin_trap();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) __builtin_trap();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const bool huge = size > 0 && (data[size - 1] & 0x3F) == 0x2A;
    exerciseWriter(source.string(), data, size, huge);
    std::filesystem::remove(source);
    return 0;
}

}  // namespace rpffuzz
