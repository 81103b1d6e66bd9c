#include "platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "support/tempdir.h"

namespace {

// The flags of a descriptor of this process that is open on `path`, or -1.
long flagsOfDescriptorOn(const std::filesystem::path& path) {
    for (int fd = 3; fd < 1024; ++fd) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != path.string()) continue;
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        std::string key;
        while (info >> key) {
            if (key == "flags:") {
                std::string octal;
                info >> octal;
                return std::stol(octal, nullptr, 8);
            }
        }
    }
    return -1;
}

// The small /proc and /sys files are read through descriptors that a program
// started meanwhile does not inherit. A pipe holds the reader open long
// enough to look at its descriptor.
TEST(SmallFiles, AreReadThroughCloseOnExecDescriptors) {
    testsupport::TempDir dir;
    const auto fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string text;
    bool read = false;
    std::thread reader([&] {
        int err = 0;
        read = platform::readSmallFile(fifo, text, 100, err);
    });
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    long flags = -1;
    for (int i = 0; i < 200 && flags < 0; ++i) {
        flags = flagsOfDescriptorOn(fifo);
        if (flags < 0) ::usleep(5000);
    }
    ASSERT_EQ(::write(writer, "hello", 5), 5);
    ::close(writer);
    reader.join();
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & O_CLOEXEC, 0);
    EXPECT_TRUE(read);
    EXPECT_EQ(text, "hello");

    int err = 0;
    EXPECT_FALSE(platform::readSmallFile(dir / "missing", text, 100, err));
    EXPECT_EQ(err, ENOENT);
}

}  // namespace

// Positioned reads: the bytes asked for, fewer only at the end of the file,
// and the failures with the errno the caller reports.
TEST(PositionedReads, ReadWhatIsThereAndSayWhyTheyStopped) {
    testsupport::TempDir dir;
    const auto file = dir.write("ten", "0123456789");
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct Case {
        std::size_t length;
        std::uint64_t offset;
        std::string expected;
        int error;
    };
    const Case cases[] = {
        {10, 0, "0123456789", 0},
        {4, 3, "3456", 0},
        {8, 6, "6789", 0},  // past the end: what is there
        {5, 10, "", 0},     // at the end
        {5, 1ull << 63, "", EOVERFLOW},
        {5, ~0ull - 2, "", EOVERFLOW},
    };
    for (const Case& c : cases) {
        std::string buffer(c.length, '.');
        int error = -1;
        const std::size_t got = platform::preadFull(fd.get(), buffer.data(), c.length, c.offset, &error);
        EXPECT_EQ(buffer.substr(0, got), c.expected) << c.offset;
        EXPECT_EQ(error, c.error) << c.offset;
        EXPECT_EQ(platform::preadExact(fd.get(), buffer.data(), c.length, c.offset), c.expected.size() == c.length);
    }
    int error = 0;
    char byte = 0;
    EXPECT_EQ(platform::preadFull(-1, &byte, 1, 0, &error), 0u);
    EXPECT_EQ(error, EBADF);
}
