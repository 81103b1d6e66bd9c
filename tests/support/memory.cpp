/*
 * Asks the system for the peak memory of the running process; -1 means the query failed.
 */
#include "support/memory.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

namespace testsupport {

long peakResidentKiB() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
    // Windows counts in bytes, while ru_maxrss on Linux is already in KiB.
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
    struct rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return -1;
    return usage.ru_maxrss;
#endif
}

}  // namespace testsupport
