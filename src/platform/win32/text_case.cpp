#include "platform/text_case.h"

#include "platform/win32/win32.h"

namespace platform {

namespace {

// The code point mapped by the system's invariant case tables (UTF-16 in and
// out, so that characters beyond the first plane map too).
char32_t mapCase(char32_t c, DWORD how) {
    if (c < 0x80) {
        if (how == LCMAP_LOWERCASE) return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
        return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c;
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
    wchar_t in[2];
    int length = 1;
    if (c >= 0x10000) {
        in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
        in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        length = 2;
    } else {
        in[0] = static_cast<wchar_t>(c);
    }
    wchar_t out[4] = {};
    const int written = ::LCMapStringEx(LOCALE_NAME_INVARIANT, how, in, length, out, 4, nullptr, nullptr, 0);
    if (written == 1) return static_cast<char32_t>(out[0]);
    if (written == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF)
        return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
    return c;
}

}  // namespace

char32_t lowerCaseOf(char32_t c) { return mapCase(c, LCMAP_LOWERCASE); }

char32_t upperCaseOf(char32_t c) { return mapCase(c, LCMAP_UPPERCASE); }

// libarchive converts names on Windows through UTF-16, not the C locale.
ThreadUtf8Conversions::ThreadUtf8Conversions() = default;

ThreadUtf8Conversions::~ThreadUtf8Conversions() = default;

}  // namespace platform
