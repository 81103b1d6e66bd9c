// Process listings as a guarded change makes them: bench_processes <listings>
// lists the running processes that many times through one guard (as one
// change does, two listings per moved file) and prints the seconds per
// listing, the processes listed, and the /proc files and links read per
// process per listing: for the first listing and over all of them.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "foundation/procguard.h"
#include "platform/processes.h"

int main(int argc, char** argv) {
    const int listings = argc > 1 ? std::atoi(argv[1]) : 400;
    procguard::WindowsProcessLister lister;
    std::vector<procguard::ProcessInfo> list;
    std::error_code ec;
    const std::uint64_t start = platform::processFilesRead();
    const double t0 = bench::now();
    if (!lister.list(list, ec)) return 1;
    const std::uint64_t first = platform::processFilesRead() - start;
    const std::size_t processes = list.size();
    std::size_t listed = processes;
    for (int i = 1; i < listings; ++i) {
        if (!lister.list(list, ec)) return 1;
        listed += list.size();
    }
    const double t = bench::now() - t0;
    const std::uint64_t all = platform::processFilesRead() - start;
    std::printf("%.6f %zu %.2f %.2f\n", t / listings, processes, static_cast<double>(first) / processes,
                static_cast<double>(all) / static_cast<double>(listed));
    return 0;
}
