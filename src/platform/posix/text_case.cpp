/*
 * Maps single characters between cases and switches a thread to UTF-8 conversions, through one
 * shared locale object that is created on first use. Without such a locale, case mapping covers
 * ASCII only and the thread's locale is left alone.
 */
#include "platform/text_case.h"

#include <locale.h>
#include <wctype.h>

namespace platform {

namespace {

// A C.UTF-8 locale for Unicode case mapping and name conversions, independent
// of the process locale; null when the system has none.
class Utf8Locale {
public:
    Utf8Locale() {
        loc_ = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        // Systems differ in how they spell the locale's name, so the second form is tried too.
        if (!loc_) loc_ = ::newlocale(LC_ALL_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    }
    ~Utf8Locale() {
        if (loc_) ::freelocale(loc_);
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;
    locale_t get() const { return loc_; }

private:
    locale_t loc_ = static_cast<locale_t>(nullptr);
};

const Utf8Locale& utf8Locale() {
    static const Utf8Locale loc;
    return loc;
}

}  // namespace

char32_t lowerCaseOf(char32_t c) {
    if (const locale_t loc = utf8Locale().get()) return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc));
    // ASCII fallback: 'A' (65) becomes 65 - 65 + 97 = 97, 'a'.
    return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

char32_t upperCaseOf(char32_t c) {
    if (const locale_t loc = utf8Locale().get()) return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), loc));
    return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c;
}

ThreadUtf8Conversions::ThreadUtf8Conversions() {
    // uselocale() affects the calling thread only, so the object must be destroyed on the thread
    // that made it.
    if (utf8Locale().get()) previous_ = ::uselocale(utf8Locale().get());
}

ThreadUtf8Conversions::~ThreadUtf8Conversions() {
    if (previous_) ::uselocale(static_cast<locale_t>(previous_));
}

}  // namespace platform
