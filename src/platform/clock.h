#pragma once
// Calendar times: a moment (seconds since the epoch) broken down into year,
// month, day and time of day, in the local time zone or in UTC, safe to call
// from any thread.
#include <ctime>

namespace platform {

// The moment `t` in the local time zone. False (and `out` left as it was) when
// the system cannot convert it.
bool localCalendarTime(std::time_t t, std::tm& out);
// The moment `t` in UTC. False (and `out` left as it was) when the system
// cannot convert it.
bool utcCalendarTime(std::time_t t, std::tm& out);

}  // namespace platform
