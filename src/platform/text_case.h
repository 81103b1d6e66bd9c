#pragma once
// Unicode case mapping of single characters, the same on every system and
// independent of the process locale (the simple one-to-one mapping: "Å" and
// "å", "Σ" and "σ"; "ß" stays as it is).
namespace platform {

// The lower-case form of the code point `c` (`c` itself when it has none).
char32_t lowerCaseOf(char32_t c);
// The upper-case form of the code point `c` (`c` itself when it has none).
char32_t upperCaseOf(char32_t c);

// While it lives, the C library's multibyte conversions on this thread (those
// of libraries that convert names through the locale, such as libarchive's)
// run in UTF-8, whatever the process locale is. Nothing to do where those
// libraries convert through UTF-16 (Windows).
class ThreadUtf8Conversions {
public:
    ThreadUtf8Conversions();
    ~ThreadUtf8Conversions();
    ThreadUtf8Conversions(const ThreadUtf8Conversions&) = delete;
    ThreadUtf8Conversions& operator=(const ThreadUtf8Conversions&) = delete;

private:
    void* previous_ = nullptr;
};

}  // namespace platform
