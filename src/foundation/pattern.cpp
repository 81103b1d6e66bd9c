#include "foundation/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <new>

#include "foundation/lending_pool.h"

namespace diagnostics {

namespace {

// The JIT stacks, grown by the library up to 1 MiB; a search that needs more
// ends with PCRE2_ERROR_JIT_STACKLIMIT, which counts as too complex. A search
// borrows one for its own time (see lending_pool.h for why not one per thread
// in a thread_local holder).
struct JitStackFree {
    void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};
using JitStacks = LendingPool<pcre2_jit_stack, JitStackFree>;

JitStacks& jitStacks() {
    static auto* pool = new JitStacks;
    return *pool;
}

// The stack lent to the search running on this thread (null: the library's
// own small stack). A plain pointer: nothing to destroy at the thread's end.
thread_local pcre2_jit_stack* searchStack = nullptr;

pcre2_jit_stack* currentJitStack(void*) { return searchStack; }

}  // namespace

std::string_view PatternMatch::group(std::size_t i) const {
    if (!matched(i)) return {};
    return subject_.substr(ranges_[i].begin, ranges_[i].end - ranges_[i].begin);
}

struct Pattern::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    std::uint32_t groups = 0;
    bool jit = false;  // JIT-compiled: its searches take a JIT stack
    ~Impl() {
        if (context) pcre2_match_context_free(context);
        if (code) pcre2_code_free(code);
    }
};

Pattern::Pattern() = default;
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

bool Pattern::valid() const { return impl_ && impl_->code; }

bool Pattern::compile(std::string_view source, std::string* error, bool caseless, const PatternLimits& limits) {
    impl_.reset();
    auto impl = std::make_unique<Impl>();
    int code = 0;
    PCRE2_SIZE offset = 0;
    std::uint32_t options = PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY;
    if (caseless) options |= PCRE2_CASELESS;
    impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &code,
                               &offset, nullptr);
    if (!impl->code) {
        if (error) {
            PCRE2_UCHAR buffer[256];
            const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
            *error = n > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n))
                           : std::string("the pattern does not compile");
        }
        return false;
    }
    // JIT is an optimisation only: a pattern it cannot take runs interpreted.
    impl->jit = pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0;
    pcre2_pattern_info(impl->code, PCRE2_INFO_CAPTURECOUNT, &impl->groups);
    impl->context = pcre2_match_context_create(nullptr);
    if (!impl->context) {
        if (error) *error = "out of memory";
        return false;
    }
    pcre2_set_match_limit(impl->context, limits.matchLimit);
    pcre2_set_depth_limit(impl->context, limits.depthLimit);
    pcre2_set_heap_limit(impl->context, limits.heapLimitKiB);
    pcre2_jit_stack_assign(impl->context, currentJitStack, nullptr);
    impl_ = std::move(impl);
    return true;
}

SearchResult Pattern::search(std::string_view subject, PatternMatch* match, std::size_t start) const {
    if (!valid() || start > subject.size()) return SearchResult::noMatch;
    struct MatchData {
        pcre2_match_data* data;
        ~MatchData() { pcre2_match_data_free(data); }
    } md{pcre2_match_data_create(impl_->groups + 1, nullptr)};
    if (!md.data) throw std::bad_alloc();
    JitStacks::Lease stack;
    if (impl_->jit) stack = jitStacks().lend([] { return pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr); });
    struct Current {
        pcre2_jit_stack* before;
        ~Current() { searchStack = before; }
    } current{searchStack};
    searchStack = stack.get();
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                               md.data, impl_->context);
    if (rc == PCRE2_ERROR_NOMATCH) return SearchResult::noMatch;
    if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
    if (rc < 0) return SearchResult::tooComplex;  // match, depth, heap or JIT stack limit
    if (match) {
        match->subject_ = subject;
        match->ranges_.assign(impl_->groups + 1, {});
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md.data);
        for (std::uint32_t i = 0; i <= impl_->groups && i < static_cast<std::uint32_t>(rc); ++i) {
            if (ovector[2 * i] == PCRE2_UNSET) continue;
            match->ranges_[i] = {ovector[2 * i], ovector[2 * i + 1], true};
        }
    }
    return SearchResult::match;
}

}  // namespace diagnostics
