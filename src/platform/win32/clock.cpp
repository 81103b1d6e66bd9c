/*
 * Turns a time into local or UTC calendar fields; `out` changes only on success.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

bool localCalendarTime(std::time_t t, std::tm& out) {
    std::tm parts{};
    // Microsoft's form takes the result first and returns nonzero on failure.
    if (::localtime_s(&parts, &t) != 0) return false;
    out = parts;
    return true;
}

bool utcCalendarTime(std::time_t t, std::tm& out) {
    std::tm parts{};
    if (::gmtime_s(&parts, &t) != 0) return false;
    out = parts;
    return true;
}

}  // namespace platform
