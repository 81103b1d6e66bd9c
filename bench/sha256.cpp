// Times sha256File on one file: bench_sha256 <file> [runs]
// Prints the digest, the best wall time in seconds of the given number of runs
// and the processor time (user and system) of that run.
//
// bench_sha256 parts <file> [runs] times the two steps sha256File is made of,
// each alone and best of the runs: reading the whole file with the same 256 KiB
// pread calls into one buffer (no hashing), and hashing the same number of
// bytes from one 256 KiB buffer that stays in the cache (no reading). Prints
// "reads <calls> <bytes> <seconds>" and "hash <bytes> <seconds>".
//
// bench_sha256 mapped <file> [runs] hashes the file from a read-only mapping
// of it instead (no copy out of the page cache: the pages are mapped in as
// they are touched), the way a memory-mapped hash would. Prints "mapped
// <seconds> <processor seconds> <minor faults>" of the run with the least
// processor time.
#include "foundation/sha256.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crypto.h"

namespace {

constexpr std::size_t kBlock = 262144;  // sha256File's read size

double cpuNow() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long minorFaults() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int parts(const char* file, int runs) {
    std::vector<unsigned char> buffer(kBlock, 0x5A);
    double bestRead = 1e9, bestHash = 1e9;
    std::uint64_t calls = 0, bytes = 0;
    for (int i = 0; i < runs; ++i) {
        const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 1;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        calls = bytes = 0;
        const double t0 = now();
        for (;;) {
            const ssize_t n = ::pread(fd, buffer.data(), kBlock, static_cast<off_t>(bytes));
            ++calls;
            if (n <= 0) break;
            bytes += static_cast<std::uint64_t>(n);
        }
        bestRead = std::min(bestRead, now() - t0);
        ::close(fd);

        platform::Digest digest(platform::DigestKind::sha256);
        const double t1 = now();
        for (std::uint64_t done = 0; done < bytes; done += kBlock)
            digest.update(buffer.data(), std::min<std::uint64_t>(kBlock, bytes - done));
        std::string out;
        digest.finish(out);
        bestHash = std::min(bestHash, now() - t1);
    }
    std::printf("reads %llu %llu %.3f\n", static_cast<unsigned long long>(calls),
                static_cast<unsigned long long>(bytes), bestRead);
    std::printf("hash %llu %.3f\n", static_cast<unsigned long long>(bytes), bestHash);
    return 0;
}

int mapped(const char* file, int runs) {
    double bestCpu = 1e9, bestWall = 0;
    long bestFaults = 0;
    for (int i = 0; i < runs; ++i) {
        const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
        struct stat st{};
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) return 1;
        const auto size = static_cast<std::size_t>(st.st_size);
        const double cpu0 = cpuNow(), t0 = now();
        const long faults0 = minorFaults();
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) return 1;
        ::madvise(map, size, MADV_SEQUENTIAL);
        platform::Digest digest(platform::DigestKind::sha256);
        const auto* bytes = static_cast<const unsigned char*>(map);
        for (std::size_t done = 0; done < size; done += kBlock)
            digest.update(bytes + done, std::min(kBlock, size - done));
        std::string out;
        digest.finish(out);
        ::munmap(map, size);
        ::close(fd);
        const double cpu = cpuNow() - cpu0;
        if (cpu < bestCpu) {
            bestCpu = cpu;
            bestWall = now() - t0;
            bestFaults = minorFaults() - faults0;
        }
    }
    std::printf("mapped %.3f %.3f %ld\n", bestWall, bestCpu, bestFaults);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "parts") == 0) return parts(argv[2], argc > 3 ? std::atoi(argv[3]) : 3);
    if (argc >= 3 && std::strcmp(argv[1], "mapped") == 0) return mapped(argv[2], argc > 3 ? std::atoi(argv[3]) : 3);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file> [runs] | parts <file> [runs] | mapped <file> [runs]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    double best = 0, bestCpu = 0;
    std::string hex;
    for (int i = 0; i < runs; ++i) {
        const double cpu0 = cpuNow();
        const auto start = std::chrono::steady_clock::now();
        Sha256Digest digest{};
        std::error_code ec;
        std::uint64_t size = 0;
        if (!sha256File(argv[1], digest, ec, &size)) {
            std::fprintf(stderr, "%s\n", readErrorText(ec, argv[1]).c_str());
            return 1;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = cpuNow() - cpu0;
        if (i == 0 || seconds < best) {
            best = seconds;
            bestCpu = cpu;
        }
        hex = sha256ToHex(digest);
    }
    std::printf("%s %.3f %.3f\n", hex.c_str(), best, bestCpu);
    return 0;
}
