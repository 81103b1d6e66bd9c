#pragma once
// The local calendar time of a moment, thread-safe on every system.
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

}  // namespace testsupport
