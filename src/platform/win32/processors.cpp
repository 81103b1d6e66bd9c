/*
 * Counts the set bits of the process's affinity mask, answering 1 when no usable mask is had.
 */
#include "platform/processors.h"

#include "platform/win32/win32.h"

namespace platform {

unsigned usableProcessors() {
    DWORD_PTR process = 0, system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) return 1;
    unsigned n = 0;
    // Each round clears the lowest set bit: binary 1011, 1010, 1000, 0 counts 3.
    for (; process != 0; process &= process - 1) ++n;
    return n;
}

}  // namespace platform
