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
