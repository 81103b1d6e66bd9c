/*
 * Pins the caller to one of its allowed processors from construction to destruction. The
 * constructor copies the current set into saved_ before narrowing it, and ok_ tells the destructor
 * whether there is anything to put back. On Linux both act on the calling thread, so build and
 * destroy the object on the same thread.
 */
#include "support/processors.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace testsupport {

#ifdef _WIN32
OnOneProcessor::OnOneProcessor() {
    DWORD_PTR process = 0, system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) return;
    std::memcpy(saved_, &process, sizeof process);
    // ANDing a mask with its two's complement keeps the lowest set bit: 1100 & 0100 gives 0100.
    ok_ = ::SetProcessAffinityMask(::GetCurrentProcess(), process & (~process + 1)) != 0;
}

OnOneProcessor::~OnOneProcessor() {
    DWORD_PTR process = 0;
    std::memcpy(&process, saved_, sizeof process);
    if (ok_) ::SetProcessAffinityMask(::GetCurrentProcess(), process);
}
#else
static_assert(sizeof(cpu_set_t) <= 128, "the saved set must hold a cpu_set_t");

OnOneProcessor::OnOneProcessor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
    std::memcpy(saved_, &set, sizeof set);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ok_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
        return;
    }
}

OnOneProcessor::~OnOneProcessor() {
    if (!ok_) return;
    cpu_set_t set;
    std::memcpy(&set, saved_, sizeof set);
    ::sched_setaffinity(0, sizeof set, &set);
}
#endif

}  // namespace testsupport
