#pragma once
// The calendar time of a moment, local or UTC, thread-safe on every system.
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
inline std::time_t fromUtcTime(std::tm tm) {
#ifdef _WIN32
    return ::_mkgmtime(&tm);
#else
    return ::timegm(&tm);
#endif
}

}  // namespace testsupport
