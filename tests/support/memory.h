#pragma once
// Bytes the program holds on its heap right now, for tests that prove memory
// stays flat while large data streams through. Under AddressSanitizer the
// allocator's own count (freed blocks in quarantine are not held); otherwise
// the C library's (on Windows a walk over its heap).
#include <malloc.h>

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VINTREL_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VINTREL_TEST_ASAN 1
#endif
#ifdef VINTREL_TEST_ASAN
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testsupport {

inline std::size_t liveHeapBytes() {
#ifdef VINTREL_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#elif defined(_WIN32)
    std::size_t used = 0;
    _HEAPINFO entry{};
    while (_heapwalk(&entry) == _HEAPOK)
        if (entry._useflag == _USEDENTRY) used += entry._size;
    return used;
#else
    return mallinfo2().uordblks;
#endif
}

// The most memory this process has held in RAM since it started (Linux: the
// peak resident set, Windows: the peak working set), in KiB.
long peakResidentKiB();

}  // namespace testsupport
