// The ground the Windows platform layer stands on, as MinGW-w64 and the
// system (or Wine) give it: CRT descriptors wrapping system handles, long and
// non-ASCII wide paths, share modes, write-through renames, byte-range locks
// and file identity. A failure here means the platform layer's assumptions
// do not hold on this toolchain or system, whatever its own tests say.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "platform/jsontext.h"

namespace {

// A fresh folder under the user's temporary folder, removed with everything in it.
class WinTemp : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t buffer[MAX_PATH + 1];
        const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
        ASSERT_GT(n, 0u);
        std::wstring base(buffer, n);
        if (base.back() != L'\\') base += L'\\';
        root_ = L"\\\\?\\" + base + L"vintrel-smoke-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(GetTickCount64());
        ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr)) << GetLastError();
    }
    void TearDown() override {
        if (!root_.empty()) removeTree(root_);
    }

    static void removeTree(const std::wstring& path) {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = data.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring child = path + L"\\" + name;
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    removeTree(child);
                else
                    DeleteFileW(child.c_str());
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        RemoveDirectoryW(path.c_str());
    }

    static HANDLE create(const std::wstring& path, DWORD access = GENERIC_READ | GENERIC_WRITE,
                         DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         DWORD disposition = CREATE_ALWAYS) {
        return CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    static bool writeAll(HANDLE h, const std::string& text) {
        DWORD written = 0;
        return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
    }

    static std::string readAll(const std::wstring& path) {
        HANDLE h = create(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
        if (h == INVALID_HANDLE_VALUE) return "<cannot open: " + std::to_string(GetLastError()) + ">";
        std::string text;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
        CloseHandle(h);
        return text;
    }

    std::wstring root_;
};

// A CreateFileW handle becomes the int descriptor every layer above the
// platform passes around, comes back as the same handle, and closing the
// descriptor closes the handle.
TEST_F(WinTemp, DescriptorWrapsTheSystemHandleBothWays) {
    HANDLE h = create(root_ + L"\\wrapped.bin");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), h);
    ASSERT_EQ(_write(fd, "abc", 3), 3);
    EXPECT_TRUE(FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd)))) << GetLastError();
    ASSERT_EQ(_close(fd), 0);
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(h, &flags)) << "the handle outlived its descriptor";
    EXPECT_EQ(readAll(root_ + L"\\wrapped.bin"), "abc");
}

// Paths past MAX_PATH work through the \\?\ form, for folders and files.
TEST_F(WinTemp, LongPathsWorkWithTheExtendedPrefix) {
    std::wstring path = root_;
    while (path.size() < 400) {
        path += L"\\" + std::wstring(60, L'd');
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError() << " at length " << path.size();
    }
    const std::wstring file = path + L"\\" + std::wstring(100, L'f') + L".txt";
    ASSERT_GT(file.size(), static_cast<size_t>(MAX_PATH) + 200);
    HANDLE h = create(file);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(writeAll(h, "long"));
    CloseHandle(h);
    EXPECT_EQ(readAll(file), "long");
    EXPECT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES) << GetLastError();
}

// Names outside ASCII are stored and listed exactly as given.
TEST_F(WinTemp, NonAsciiWideNamesRoundTrip) {
    const std::vector<std::wstring> names = {L"\u00dcbers\u00e4tzung", L"\u65e5\u672c\u8a9e.txt",
                                             L"\u0413\u0440\u0430\u043d\u0434 \u2603", L"emoji \U0001F697.ini"};
    for (const std::wstring& name : names) {
        HANDLE h = create(root_ + L"\\" + name);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        CloseHandle(h);
    }
    std::vector<std::wstring> listed;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((root_ + L"\\*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") listed.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    for (const std::wstring& name : names)
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << "name not listed back";
    EXPECT_EQ(listed.size(), names.size());
}

// A file opened without FILE_SHARE_WRITE cannot be opened for writing by
// anyone else while it is open: the deny-write the readers rely on.
TEST_F(WinTemp, ShareModeDeniesWritersWhileOpen) {
    const std::wstring file = root_ + L"\\held.bin";
    HANDLE writer = create(file);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    CloseHandle(writer);
    HANDLE reader = create(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE second = create(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    HANDLE otherReader = create(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(otherReader, INVALID_HANDLE_VALUE) << "readers share";
    if (otherReader != INVALID_HANDLE_VALUE) CloseHandle(otherReader);
    CloseHandle(reader);
    second = create(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
}

// A write-through rename replaces an existing file whole; without
// MOVEFILE_REPLACE_EXISTING it refuses to.
TEST_F(WinTemp, WriteThroughMoveReplacesTheTarget) {
    const std::wstring target = root_ + L"\\settings.json";
    const std::wstring fresh = root_ + L"\\settings.json.new";
    for (const auto& [path, text] : {std::pair{target, std::string("old")}, std::pair{fresh, std::string("new")}}) {
        HANDLE h = create(path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(writeAll(h, text));
        EXPECT_TRUE(FlushFileBuffers(h));
        CloseHandle(h);
    }
    EXPECT_FALSE(MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING))
        << GetLastError();
    EXPECT_EQ(readAll(target), "new");
    EXPECT_EQ(GetFileAttributesW(fresh.c_str()), INVALID_FILE_ATTRIBUTES);
}

// An exclusive LockFileEx on one handle keeps a second handle's lock out
// until it is released.
TEST_F(WinTemp, LockFileExExcludesASecondHandle) {
    const std::wstring file = root_ + L"\\vintrel.lock";
    HANDLE first = create(file);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = create(file, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    OVERLAPPED a{};
    ASSERT_TRUE(LockFileEx(first, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &a)) << GetLastError();
    OVERLAPPED b{};
    EXPECT_FALSE(LockFileEx(second, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &b));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    ASSERT_TRUE(UnlockFileEx(first, 0, 1, 0, &a));
    EXPECT_TRUE(LockFileEx(second, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &b)) << GetLastError();
    UnlockFileEx(second, 0, 1, 0, &b);
    CloseHandle(second);
    CloseHandle(first);
}

// Two handles to one file carry one identity (volume serial and file index);
// another file's differs.
TEST_F(WinTemp, FileIdentityComesFromTheHandle) {
    HANDLE one = create(root_ + L"\\one");
    HANDLE again = create(root_ + L"\\one", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          OPEN_EXISTING);
    HANDLE other = create(root_ + L"\\other");
    ASSERT_NE(one, INVALID_HANDLE_VALUE);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION a{}, b{}, c{};
    ASSERT_TRUE(GetFileInformationByHandle(one, &a));
    ASSERT_TRUE(GetFileInformationByHandle(again, &b));
    ASSERT_TRUE(GetFileInformationByHandle(other, &c));
    auto id = [](const BY_HANDLE_FILE_INFORMATION& i) {
        return std::tuple(i.dwVolumeSerialNumber, i.nFileIndexHigh, i.nFileIndexLow);
    };
    EXPECT_EQ(id(a), id(b));
    EXPECT_NE(id(a), id(c));
    CloseHandle(one);
    CloseHandle(again);
    CloseHandle(other);
}

// The platform layer's portable sources run on Windows as they do on Linux.
TEST(WinPortable, JsonDepthLimitHolds) {
    nlohmann::json out;
    EXPECT_TRUE(platform::parseJsonLimited(R"({"a": [1, 2, {"b": "c"}]})", out));
    EXPECT_EQ(out["a"][2]["b"], "c");
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    EXPECT_FALSE(platform::parseJsonLimited(deep, out, 64));
}

}  // namespace
