#include "platform/boottime.h"

#include <time.h>

namespace platform {

std::uint64_t bootTimeMs() {
    timespec ts{};
#ifdef CLOCK_BOOTTIME
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) ::clock_gettime(CLOCK_MONOTONIC, &ts);
#else
    ::clock_gettime(CLOCK_MONOTONIC, &ts);  // Windows: the time since the system started
#endif
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace platform
