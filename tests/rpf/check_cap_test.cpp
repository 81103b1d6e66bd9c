// The integrity check of a hostile table: texts are made only up to the cap.
// Counting allocations needs this binary's own operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "rpf/rpf_reader.h"
#include "support/rpf_fixture.h"
#include "support/tempdir.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
}  // namespace

namespace {
void* counted(std::size_t size) noexcept {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
}  // namespace

// Every plain form, so that each allocation of this binary and its release
// meet (the aligned forms stay the library's own, in pairs of their own).
void* operator new(std::size_t size) {
    if (void* p = counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// A table of 300000 unnamed files would give two texts each; only 200 are
// kept, and no more than those are made.
TEST(RpfCheckCap, AHostileTableCostsNoMoreThanTheTextsKept) {
    constexpr std::uint32_t kFiles = 300000;
    std::vector<testsupport::RpfWords> entries{testsupport::rpfFolderWords(0, 1, kFiles)};
    entries.reserve(kFiles + 1);
    for (std::uint32_t i = 0; i < kFiles; ++i) entries.push_back(testsupport::rpfFileWords(0, 0, 0, 0));
    testsupport::TempDir dir;
    RpfReader reader;
    ASSERT_TRUE(reader.open(testsupport::rpfRaw(entries, std::string(1, '\0')).writeTo(dir / "hostile.rpf")));
    g_allocations = 0;
    g_counting = true;
    const auto report = reader.integrityReport();
    g_counting = false;
    EXPECT_EQ(report.errors.size(), 200u);
    EXPECT_LT(g_allocations.load(), 20000u);
}

}  // namespace
