#pragma once
// The calendar time of a moment, local or UTC, thread-safe on every system.
#include <cstdint>
#include <ctime>

namespace testsupport {

inline std::tm localTime(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    ::localtime_s(&tm, &t);
#else
    ::localtime_r(&t, &tm);
#endif
    return tm;
}

// The calendar time of a moment in UTC, and back.
inline std::tm utcTime(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    ::gmtime_s(&tm, &t);
#else
    ::gmtime_r(&t, &tm);
#endif
    return tm;
}
// Counted by the calendar itself (the C libraries of Windows stop at the
// year 3000).
inline std::int64_t fromUtcTime(const std::tm& tm) {
    const std::int64_t m = tm.tm_mon + 1;
    const std::int64_t y = tm.tm_year + 1900 - (m <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yearOfEra = y - era * 400;
    const std::int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + tm.tm_mday - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const std::int64_t days = era * 146097 + dayOfEra - 719468;
    return ((days * 24 + tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec;
}

}  // namespace testsupport
