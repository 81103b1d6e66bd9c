#pragma once
// Regular expressions of the diagnostics and of the mod pages: PCRE2 in byte mode.
//
// Log bytes need not be UTF-8, so patterns work on bytes (no UTF mode).
// Patterns are written in the ECMAScript style of the rules documents; the
// options that bring PCRE2 closest to it are always set: case-insensitive,
// "\u" and "\x" as ECMAScript reads them (PCRE2_ALT_BSUX), and "$" only at
// the very end (PCRE2_DOLLAR_ENDONLY). Each pattern is JIT-compiled when the
// library can, as the optimise hint.
//
// Every search runs under match, depth and heap limits and with a bounded JIT
// stack, so a hostile pattern such as "(a+)+$" on a long line ends quickly:
// the search then reports `tooComplex` instead of a result.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace diagnostics {

// The limits every search runs under.
struct PatternLimits {
    unsigned matchLimit = 1000000;
    unsigned depthLimit = 10000;
    unsigned heapLimitKiB = 64 * 1024;
};

// One match: the whole match and groups 1..n as byte ranges of the subject.
class PatternMatch {
public:
    // Number of capturing groups of the pattern (not counting group 0).
    std::size_t groupCount() const { return ranges_.empty() ? 0 : ranges_.size() - 1; }
    // Whether group `i` (0 = the whole match) took part in the match.
    bool matched(std::size_t i) const { return i < ranges_.size() && ranges_[i].set; }
    // The text of group `i`; empty when it did not take part or does not exist.
    std::string_view group(std::size_t i) const;
    std::size_t begin(std::size_t i = 0) const { return i < ranges_.size() ? ranges_[i].begin : 0; }
    std::size_t end(std::size_t i = 0) const { return i < ranges_.size() ? ranges_[i].end : 0; }

private:
    friend class Pattern;
    struct Range {
        std::size_t begin = 0, end = 0;
        bool set = false;
    };
    std::string_view subject_;
    std::vector<Range> ranges_;
};

enum class SearchResult { noMatch, match, tooComplex };

class Pattern {
public:
    Pattern();
    ~Pattern();
    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Compiles `source`; false (with the library's message in `error`) when
    // it does not compile. `caseless` is the rules' and the mask's setting.
    bool compile(std::string_view source, std::string* error = nullptr, bool caseless = true,
                 const PatternLimits& limits = {});
    bool valid() const;

    // Searches anywhere in `subject` from byte `start`. `match` receives the
    // groups on a match. Thread-safe for concurrent searches on one pattern.
    SearchResult search(std::string_view subject, PatternMatch* match = nullptr, std::size_t start = 0) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace diagnostics
