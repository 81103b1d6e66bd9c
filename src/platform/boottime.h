#pragma once
// The monotonic millisecond count since the system started, sleep included
// (CLOCK_BOOTTIME): the counterpart of GetTickCount64 for deadlines and waits
// that must not move with the wall clock.
#include <cstdint>

namespace platform {

std::uint64_t bootTimeMs();

}  // namespace platform
