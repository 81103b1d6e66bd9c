/*
 * Splits a time into local or UTC calendar fields with the reentrant C library calls, writing
 * `out` only on success.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

bool localCalendarTime(std::time_t t, std::tm& out) {
    std::tm parts{};
    if (!::localtime_r(&t, &parts)) return false;
    out = parts;
    return true;
}

bool utcCalendarTime(std::time_t t, std::tm& out) {
    std::tm parts{};
    if (!::gmtime_r(&t, &parts)) return false;
    out = parts;
    return true;
}

}  // namespace platform
