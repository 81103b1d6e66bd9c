// The lending pool, and the objects the searches and the file hashes borrow
// from workers that end. Under MinGW-w64 a thread_local holder's destructor
// ran at a worker's end after the holder's storage had been freed (the
// Windows program crashed when a log analysis's worker ended); these tests
// run under Wine in the Windows stage too.
#include "foundation/lending_pool.h"

#include "foundation/crypto.h"
#include "foundation/pattern.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::TempDir;

struct Counted {
    static inline int alive = 0;
    Counted() { ++alive; }
    ~Counted() { --alive; }
};

TEST(LendingPool, LendsWhatWasGivenBackAndMakesOneForEachLeaseOut) {
    {
        LendingPool<Counted> pool;
        int made = 0;
        auto make = [&made] {
            ++made;
            return new Counted;
        };
        {
            auto first = pool.lend(make);
            auto second = pool.lend(make);
            ASSERT_TRUE(first && second);
            EXPECT_NE(first.get(), second.get());
            EXPECT_EQ(made, 2);
            EXPECT_EQ(pool.idle(), 0u);
        }
        EXPECT_EQ(pool.idle(), 2u);
        {
            auto again = pool.lend(make);
            EXPECT_EQ(made, 2);
            EXPECT_EQ(pool.idle(), 1u);
            // A lease given another gives its own back.
            again = pool.lend(make);
            EXPECT_EQ(made, 2);
            EXPECT_EQ(pool.idle(), 1u);
            auto moved = std::move(again);
            EXPECT_FALSE(again);
            EXPECT_EQ(pool.idle(), 1u);
        }
        EXPECT_EQ(pool.idle(), 2u);
        // None could be made: an empty lease, and nothing goes back.
        {
            auto a = pool.lend(make);
            auto b = pool.lend(make);
            auto none = pool.lend([]() -> Counted* { return nullptr; });
            EXPECT_FALSE(none);
            EXPECT_EQ(none.get(), nullptr);
        }
        EXPECT_EQ(pool.idle(), 2u);
        EXPECT_EQ(Counted::alive, 2);
    }
    EXPECT_EQ(Counted::alive, 0);  // the pool frees what it keeps
}

// Log analyses and file hashes run on workers that end when their work is
// done, several at a time.
TEST(LendingPool, WorkersThatSearchAndHashThenEnd) {
    TempDir dir;
    const auto file = dir / "data.bin";
    std::ofstream(file, std::ios::binary) << "abc";
    diagnostics::Pattern pattern;
    ASSERT_TRUE(pattern.compile("System\\.(\\w+)Exception: (\\w+)"));
    const std::string line = "[10:00:01] Corvane: System.OutOfMemoryException: test " + std::string(200, 'x');
    std::atomic<int> wrong{0};
    for (int round = 0; round < 40; ++round) {
        std::vector<std::thread> workers;
        for (int i = 0; i < 6; ++i)
            workers.emplace_back([&] {
                diagnostics::PatternMatch m;
                if (pattern.search(line, &m) != diagnostics::SearchResult::match || m.group(1) != "OutOfMemory" ||
                    m.group(2) != "test")
                    ++wrong;
                if (md5File(file) != "900150983cd24fb0d6963f7d28e17f72") ++wrong;
            });
        for (auto& worker : workers) worker.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
