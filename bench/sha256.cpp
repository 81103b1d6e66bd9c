// Times sha256File on one file: bench_sha256 <file> [runs]
// Prints the digest and the best time in seconds of the given number of runs.
#include "foundation/sha256.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file> [runs]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    double best = 0;
    std::string hex;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        Sha256Digest digest{};
        std::error_code ec;
        std::uint64_t size = 0;
        if (!sha256File(argv[1], digest, ec, &size)) {
            std::fprintf(stderr, "%s\n", readErrorText(ec, argv[1]).c_str());
            return 1;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i == 0 || seconds < best) best = seconds;
        hex = sha256ToHex(digest);
    }
    std::printf("%s %.3f\n", hex.c_str(), best);
    return 0;
}
