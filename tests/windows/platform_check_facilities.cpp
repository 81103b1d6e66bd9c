// The Windows forms of the facilities that the engines reach through single
// calls: the open-elsewhere check, the loopback listener, links, final and
// resolved paths, single reads and writes, file times, the stopping folder
// walk, installer properties, package signatures, RSA signatures, starting a
// program in place of this one or with a file passed on. Part of
// platform_check.exe; its --hold, --run-instead, --exit and --read-passed
// tasks are the second process of these checks.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <msi.h>
#include <msiquery.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/rphstart.h"
#include "platform/crypto.h"
#include "platform/display.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/fileid.h"
#include "platform/filelock.h"
#include "platform/folder_walk.h"
#include "platform/fs.h"
#include "platform/https.h"
#include "platform/launcher.h"
#include "platform/loopback.h"
#include "platform/msi.h"
#include "platform/openfiles.h"
#include "platform/openurl.h"
#include "platform/processes.h"
#include "platform/signature.h"
#include "platform/userdirs.h"
#include "platform/volumes.h"
#include "platform/wine_prefixes.h"
#include "platform/winerror.h"

namespace fs = std::filesystem;
using namespace platform;

// Declared at global scope, ahead of the unnamed namespace. Inside it the name would get internal
// linkage, and the call in the link test would no longer reach the definition in another source
// file.
bool makeJunction(const fs::path& link, const fs::path& target);

namespace {

// "Spel Ψ 日本 Åsa" in UTF-8.
constexpr const char* kWideName = "Spel \xce\xa8 \xe6\x97\xa5\xe6\x9c\xac \xc3\x85sa";

// u8string yields char8_t text, which does not convert to std::string, so the bytes are copied
// over one by one. It is the counterpart of fs::u8path: names cross to child processes and into
// comparisons as UTF-8 and are turned back into paths there.
std::string utf8(const fs::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
}

// The string is built from the returned length, not from a terminator, so a failed call, which
// returns 0, gives an empty path.
std::wstring selfPath() {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::wstring(self, n);
}

// This program started again with `args`, not waited for.
PROCESS_INFORMATION startChild(const std::vector<std::string>& args) {
    const std::wstring self = selfPath();
    // A std::wstring of its own, because CreateProcessW may write into the command line it is
    // given and so needs a modifiable buffer. The quoted program path comes first, so the child
    // sees it as argv[0] and the task name as argv[1].
    std::wstring line = L"\"" + self + L"\"";
    // The quotes keep an argument with spaces, such as "two words", in one piece. Nothing inside
    // is escaped, so callers must pass arguments that hold no quote mark and do not end in a
    // backslash.
    for (const auto& a : args) line += L" \"" + fs::u8path(a).wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // A failed start returns a zeroed structure. Callers see that as a null hProcess, and
    // waitChild answers it with 999.
    if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return {};
    return pi;
}

// Waits up to 60 seconds for the child and returns its exit code. It closes both handles and
// clears `pi`, so a second call finds no process and returns 999. That value is used by none of
// the child tasks, so a child that did not start cannot pass for one that ended with an expected
// code.
DWORD waitChild(PROCESS_INFORMATION& pi) {
    DWORD code = 999;
    if (!pi.hProcess) return code;
    ::WaitForSingleObject(pi.hProcess, 60000);
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    pi = {};
    return code;
}

// Polls for a file that another process creates as its signal: 600 rounds with 50 ms between them,
// about 30 seconds in all. The error_code form of exists keeps a passing file system error from
// throwing; it simply counts as not there yet.
bool waitFor(const fs::path& file) {
    for (int i = 0; i < 600; ++i) {
        std::error_code ec;
        if (fs::exists(file, ec)) return true;
        ::Sleep(50);
    }
    return false;
}

// Leaves the file holding exactly `text`, since the open truncates what was there. The descriptor
// is closed on return, which matters to the tests that count or block other holders of the file.
// False means that either the open or the write failed.
bool writeText(const fs::path& file, const std::string& text) {
    int err = 0;
    UniqueFd fd = openPath(file, Open::write | Open::create | Open::truncate, err);
    return fd && pwriteFull(fd.get(), text.data(), text.size(), 0) == 0;
}

// Gives each test a folder of its own under the temporary directory, named with six random bytes
// in hex, so that parallel or earlier runs cannot meet in it. Tests put their files below `root`
// and leave the removal to TearDown.
class WindowsFacilities : public ::testing::Test {
protected:
    void SetUp() override {
        std::string random;
        randomBytes(6, random);
        root = fs::temp_directory_path() / ("vintrel-facilities-" + hexEncode(random.data(), random.size()));
        fs::create_directories(root);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form does not throw, so a file that is still held open leaves remains in
        // the temporary folder instead of failing a test that has already made its checks.
        fs::remove_all(root, ec);
    }
    fs::path root;
};

TEST_F(WindowsFacilities, OpenElsewhereSeesOtherHandlesInThisAndOtherProcesses) {
    const fs::path file = root / "held.bin";
    ASSERT_TRUE(writeText(file, "content"));
    int err = 0;
    UniqueFd mine = openPath(file, Open::readWrite, err);
    ASSERT_TRUE(mine) << err;
    FileStatus st;
    // The status is taken once and passed to each openElsewhere call below. Only the set of open
    // handles changes between those calls, not the file.
    ASSERT_EQ(statFd(mine.get(), st), 0);
    EXPECT_FALSE(openElsewhere(mine.get(), st)) << "only our own descriptor is open";
    {
        UniqueFd second = openPath(file, Open::read, err);
        ASSERT_TRUE(second);
        EXPECT_TRUE(openElsewhere(mine.get(), st)) << "a second descriptor of this process";
    }
    EXPECT_FALSE(openElsewhere(mine.get(), st)) << "after the second one closed";

    const fs::path ready = root / "holding";
    PROCESS_INFORMATION child = startChild({"--hold", utf8(file), utf8(ready)});
    ASSERT_TRUE(child.hProcess);
    // The child creates this file only after it has opened held.bin, so once it appears the other
    // process is certain to hold its handle. Checking right after the start would race with the
    // child's startup.
    ASSERT_TRUE(waitFor(ready));
    EXPECT_TRUE(openElsewhere(mine.get(), st)) << "another process holds the file";
    ::TerminateProcess(child.hProcess, 0);
    // TerminateProcess returns before the process has ended. Waiting here makes sure that the
    // child's handle is closed before the last check; without it the file could still count as
    // held.
    waitChild(child);
    EXPECT_FALSE(openElsewhere(mine.get(), st)) << "the holder has ended";
}

// A replace meets a target that another holder keeps open without sharing
// deletion, as a virus scanner or an indexer does for a moment (under Wine any
// open handle refuses a replace). A holder that lets go within a moment is
// waited for; one that stays refuses the replace with the system's number well
// before it lets go, the target keeps its content, and a durable write leaves
// no side file.
TEST_F(WindowsFacilities, AReplaceWaitsAMomentForAHolderOfItsTarget) {
    struct Way {
        const char* what;
        std::function<std::error_code(const fs::path& target)> replace;
        // Names in sorted order, since the listing is sorted before it is compared. The durable
        // write must clear away its own temporary file, while renameReplace must leave the
        // caller's side.txt in place.
        std::vector<std::string> leftWhenRefused;  // the folder's names after a refusal
    };
    const Way ways[] = {
        {"durable write", [](const fs::path& target) { return writeFileDurably(target, "new"); }, {"target.txt"}},
        {"rename of a path",
         [](const fs::path& target) {
             const fs::path side = target.parent_path() / "side.txt";
             // A side file that could not be written is reported as io_error, which matches
             // neither the expected success nor the two expected refusals, so a broken setup
             // cannot pass as a result.
             if (!writeText(side, "new")) return std::make_error_code(std::errc::io_error);
             return renameReplace(side, target);
         },
         {"side.txt", "target.txt"}},
    };
    struct Hold {
        const char* what;
        int milliseconds;
        bool replaced;
    };
    // The two times stand on either side of the replace's own patience: 80 ms must be waited out,
    // 3 s must not. A change to the retry time in the platform code has to stay between them.
    const Hold holds[] = {{"let go after 80 ms", 80, true}, {"held for 3 s", 3000, false}};
    const auto read = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const Way& way : ways) {
        for (const Hold& hold : holds) {
            SCOPED_TRACE(std::string(way.what) + ", " + hold.what);
            const fs::path folder = root / "replace";
            // Each pairing of a way and a hold starts with an empty folder, so that the names
            // listed after a refusal come from this round alone and not from a side file of the
            // one before.
            fs::remove_all(folder);
            fs::create_directories(folder);
            const fs::path target = folder / "target.txt";
            ASSERT_TRUE(writeText(target, "old"));
            // The share mode allows reading and writing but leaves out FILE_SHARE_DELETE. That is
            // the one thing a replace needs from other holders, so a refusal comes from the
            // missing delete sharing and nothing else.
            const HANDLE held = ::CreateFileW(target.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
            // The thread closes the handle and uses `held` and `hold` by reference, so it must be
            // joined before they go out of scope. No ASSERT may stand between here and the join:
            // it would return from the test, and destroying a thread that is still joinable ends
            // the whole program.
            std::thread holder([&] {
                ::Sleep(static_cast<DWORD>(hold.milliseconds));
                ::CloseHandle(held);
            });
            const auto start = std::chrono::steady_clock::now();
            const std::error_code ec = way.replace(target);
            // Taken before the join. Afterwards the time would include the holder's whole sleep,
            // and the check that a refusal comes early would fail for the 3 s hold.
            const auto took = std::chrono::steady_clock::now() - start;
            holder.join();
            if (hold.replaced) {
                EXPECT_FALSE(ec) << ec.message();
                EXPECT_EQ(read(target), "new");
                continue;
            }
            // Both numbers are accepted because a replace blocked by an open handle can be
            // reported either way, depending on which system call meets it. Any other error would
            // mean that it failed for a different reason.
            EXPECT_TRUE(ec == winError(kErrAccessDenied) || ec == winError(kErrSharingViolation)) << ec.message();
            // Half the hold is the limit: for 3000 ms the refusal has to come within 1500 ms,
            // which shows that the replace gave up by itself and not because the handle was
            // released.
            EXPECT_LT(took, std::chrono::milliseconds(hold.milliseconds / 2)) << "the replace waited for the holder";
            EXPECT_EQ(read(target), "old");
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(folder)) names.push_back(utf8(entry.path().filename()));
            // A directory iterator promises no order, so the names are sorted to match
            // leftWhenRefused.
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, way.leftWhenRefused);
        }
    }
}

// The lock file's open waits a few milliseconds for a holder that is letting
// go (Wine releases a closed or ended holder's handle a moment late); one that
// keeps it open is refused with 32 well within a blink.
TEST_F(WindowsFacilities, TheLockFileWaitsMillisecondsForAHolderLettingGo) {
    struct Hold {
        const char* what;
        int milliseconds;
        bool taken;
    };
    const Hold holds[] = {{"let go after 5 ms", 5, true}, {"held for 2 s", 2000, false}};
    for (const Hold& hold : holds) {
        SCOPED_TRACE(hold.what);
        const fs::path file = root / "held.lock";
        ASSERT_TRUE(writeText(file, ""));
        // A share mode of 0 refuses other opens of the file while this handle lives, so tryAcquire
        // meets a sharing violation until the thread closes it.
        const HANDLE held = ::CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        std::thread holder([&] {
            ::Sleep(static_cast<DWORD>(hold.milliseconds));
            ::CloseHandle(held);
        });
        const auto start = std::chrono::steady_clock::now();
        std::error_code ec;
        FileLock lock = FileLock::tryAcquire(file, ec);
        // Measured before the join, as in the replace test, so that the holder's sleep is not
        // counted. For the 2 s hold the refusal must come in under 300 ms. The lock itself goes at
        // the end of each round, which lets the next one write the same file again.
        const auto took = std::chrono::steady_clock::now() - start;
        holder.join();
        EXPECT_EQ(lock.held(), hold.taken) << ec.message();
        if (!hold.taken) {
            EXPECT_EQ(ec, winError(kErrSharingViolation)) << ec.message();
            EXPECT_LT(took, std::chrono::milliseconds(300));
        }
    }
}

TEST_F(WindowsFacilities, LoopbackListenerAcceptsAndTalksToALocalClient) {
    std::uint16_t port = 0;
    // The port goes in as 0 and comes back as the one the listener got, so the test needs no fixed
    // port that another program might be using.
    const int listener = listenOnLoopback(port);
    ASSERT_GE(listener, 0) << errno;
    ASSERT_NE(port, 0);
    EXPECT_EQ(waitReadable(listener, 0), 0) << "nobody has connected yet";

    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(client, INVALID_SOCKET);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // The system completes the connection from the listener's queue before anyone accepts it. That
    // is why one thread can play both client and server here without blocking.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(waitReadable(listener, 5000), 1);
    bool fromLoopback = false;
    const int conn = acceptConnection(listener, fromLoopback);
    ASSERT_GE(conn, 0) << errno;
    EXPECT_TRUE(fromLoopback);

    char buffer[64];
    // Cleared first, so that the value checked after the call was set by receiveSome and is not
    // left over from an earlier failure.
    errno = 0;
    // The accepted connection does not block: with no data it returns -1 at once, and the caller
    // goes back to waitReadable. The return value 0 is kept for the peer's end, as checked further
    // down.
    EXPECT_EQ(receiveSome(conn, buffer, sizeof buffer), -1) << "nothing sent yet: no wait";
    EXPECT_TRUE(errno == EWOULDBLOCK || errno == EAGAIN) << errno;
    ASSERT_EQ(::send(client, "GET /?code=1", 12, 0), 12);
    ASSERT_EQ(waitReadable(conn, 5000), 1);
    EXPECT_EQ(receiveSome(conn, buffer, sizeof buffer), 12);
    EXPECT_EQ(std::string(buffer, 12), "GET /?code=1");
    EXPECT_EQ(sendSome(conn, "HTTP/1.1 200 OK", 15), 15);
    // Ends only the sending side. The client's socket blocks, so its loop below finishes only when
    // recv returns 0; without this call it would wait for ever after the 15 bytes.
    shutdownSending(conn);
    std::string got;
    for (int n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(got, "HTTP/1.1 200 OK") << "the client reads the answer, then the end";
    ::closesocket(client);
    // A closed peer also makes the connection readable. The wait therefore returns 1, and only the
    // read that follows, with 0 bytes, tells the end from data.
    ASSERT_EQ(waitReadable(conn, 5000), 1);
    EXPECT_EQ(receiveSome(conn, buffer, sizeof buffer), 0) << "the peer's end";
    closeSocket(conn);
    closeSocket(listener);
}

TEST_F(WindowsFacilities, LinksGiveTheirTargetsAsWritten) {
    fs::create_directory(root / "target");
    ASSERT_TRUE(writeText(root / "target" / "f.txt", "x"));
    ASSERT_TRUE(makeJunction(root / "junction", root / "target")) << ::GetLastError();
    std::string target;
    ASSERT_EQ(readLink(root / "junction", target), 0);
    // Compared as files and not as text, since the target stored in a junction may be spelled
    // differently from the path it was made with.
    EXPECT_TRUE(fs::equivalent(fs::u8path(target), root / "target")) << target;
    fs::path resolved;
    ASSERT_EQ(resolvedPath(root / "junction" / "f.txt", resolved), 0);
    EXPECT_EQ(resolved.parent_path().filename(), "target") << "the junction is resolved: " << resolved.string();
    // The link's target is relative to the folder that holds the link, here `root`, and not to the
    // current directory. The resolved path must therefore end in target\f.txt although the text
    // that was read back names no root.
    ASSERT_TRUE(::CreateSymbolicLinkW((root / "rel-link").c_str(), L"target\\f.txt",
                                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        << ::GetLastError();
    ASSERT_EQ(readLink(root / "rel-link", target), 0);
    EXPECT_EQ(target, "target\\f.txt") << "a relative target as written";
    ASSERT_EQ(resolvedPath(root / "rel-link", resolved), 0);
    EXPECT_EQ(resolved.filename(), "f.txt");
    EXPECT_EQ(resolved.parent_path().filename(), "target");
}

TEST_F(WindowsFacilities, FinalPathsFollowTheFile) {
    fs::create_directory(root / "target");
    ASSERT_TRUE(writeText(root / "target" / "f.txt", "x"));
    std::string target;
    // The two failures stay distinct: EINVAL for something that exists but is no link, ENOENT for
    // a name that does not exist. Callers can thus tell a plain file from a missing one.
    EXPECT_EQ(readLink(root / "target" / "f.txt", target), EINVAL) << "a plain file is no link";
    EXPECT_EQ(readLink(root / "none", target), ENOENT);
    fs::path resolved;
    // The path leaves the folder and enters it again through "..", which must be gone from the
    // result: the parent of f.txt is "target" and the path is absolute.
    ASSERT_EQ(resolvedPath(root / "target" / ".." / "target" / "f.txt", resolved), 0);
    EXPECT_TRUE(resolved.is_absolute());
    EXPECT_EQ(resolved.filename(), "f.txt");
    EXPECT_EQ(resolved.parent_path().filename(), "target") << resolved.string();
    EXPECT_EQ(resolvedPath(root / "none", resolved), ENOENT);

    // A wide, non-ASCII name comes back as it is.
    const std::string name = "Gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x97.txt";
    // The last character before ".txt" takes four bytes in UTF-8 and so two units, a surrogate
    // pair, in the wide names of Windows. A conversion that handles single units only would break
    // it.
    ASSERT_TRUE(writeText(root / fs::u8path(name), "y"));
    int err = 0;
    UniqueFd fd = openPath(root / fs::u8path(name), Open::read, err);
    ASSERT_TRUE(fd);
    fs::path final;
    ASSERT_FALSE(finalPathOfFd(fd.get(), final));
    EXPECT_EQ(utf8(final.filename()), name);
    EXPECT_TRUE(fs::equivalent(final, root / fs::u8path(name)));
    fd.reset();
    UniqueFd folder = openPath(root / "target", Open::folder, err);
    ASSERT_FALSE(finalPathOfFd(folder.get(), final));
    EXPECT_EQ(final.filename(), "target") << "a folder, no trailing separator";
}

// The status and the identity of a file read its record piece by piece and
// keep the volume's serial for a moment: each must still say what the
// system's own record of the file says, for files, a second name of one, a
// read-only file and a folder, and again once a file has grown.
TEST_F(WindowsFacilities, StatusAndIdentityAgreeWithTheSystemsFileRecord) {
    ASSERT_TRUE(writeText(root / "file.txt", "abc"));
    ASSERT_TRUE(::CreateHardLinkW((root / "second.txt").wstring().c_str(), (root / "file.txt").wstring().c_str(), nullptr));
    ASSERT_TRUE(writeText(root / "readonly.txt", "r"));
    ASSERT_TRUE(::SetFileAttributesW((root / "readonly.txt").wstring().c_str(), FILE_ATTRIBUTE_READONLY));
    fs::create_directory(root / "folder");
    // Reads the system's record through a handle of its own and compares it field by field with
    // statPath and identityOfPath. An ASSERT inside returns from the lambda only, so the remaining
    // names are still checked; SCOPED_TRACE tells which name failed.
    const auto agree = [&](const fs::path& path, const std::string& when) {
        SCOPED_TRACE(path.filename().string() + when);
        // FILE_FLAG_BACKUP_SEMANTICS is what allows CreateFileW to open a folder. The handle asks
        // for attributes only and shares everything, so it does not get in the way of the calls
        // under test.
        HANDLE h = ::CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        BY_HANDLE_FILE_INFORMATION record{};
        const bool read = ::GetFileInformationByHandle(h, &record);
        ::CloseHandle(h);
        ASSERT_TRUE(read);
        // The index comes in two 32-bit halves, and the high one is widened before the shift so
        // that no bits are lost: high 1 and low 2 give 4294967298.
        const std::uint64_t index = (std::uint64_t(record.nFileIndexHigh) << 32) | record.nFileIndexLow;
        const std::uint64_t size = (std::uint64_t(record.nFileSizeHigh) << 32) | record.nFileSizeLow;
        const std::int64_t written =
            ((std::int64_t(record.ftLastWriteTime.dwHighDateTime) << 32) | record.ftLastWriteTime.dwLowDateTime);
        const bool folder = (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        FileStatus st;
        ASSERT_EQ(statPath(path, st, Follow::no), 0);
        EXPECT_EQ(st.device, record.dwVolumeSerialNumber);
        EXPECT_EQ(st.inode, index);
        EXPECT_EQ(st.links, record.nNumberOfLinks);
        // File times count 100 ns steps from 1601, while modifiedNs counts nanoseconds from 1970.
        // The constant is the distance between the two in steps: a written value of
        // 116444736010000000 leaves 10000000 steps, times 100 is 1000000000 ns, one second after
        // the start of 1970.
        EXPECT_EQ(st.modifiedNs, (written - 116444736000000000LL) * 100);
        EXPECT_EQ(st.isFolder(), folder);
        // The record's size has no meaning for a folder, so it is compared for files only.
        if (!folder) {
            EXPECT_EQ(st.size, size);
        }
        // The read-only attribute is the only permission carried over: with it no write bit of
        // 0222 may be set, without it at least one must be.
        EXPECT_EQ((st.permissions & 0222) == 0, (record.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0);
        FileId id;
        ASSERT_FALSE(identityOfPath(path, id));
        EXPECT_EQ(id.volumeSerial, record.dwVolumeSerialNumber);
        EXPECT_EQ(id.fileIndex, index);
        EXPECT_EQ(id.linkCount, record.nNumberOfLinks);
        EXPECT_EQ(id.isFolder, folder);
    };
    for (const char* name : {"file.txt", "second.txt", "readonly.txt", "folder"}) agree(root / name, "");
    FileStatus one, two;
    ASSERT_EQ(statPath(root / "file.txt", one, Follow::no), 0);
    ASSERT_EQ(statPath(root / "second.txt", two, Follow::no), 0);
    EXPECT_EQ(one.links, 2u);
    EXPECT_TRUE(one.device == two.device && one.inode == two.inode) << "two names of one file";
    // Longer than the usual tick of the system clock, about 16 ms, so that the append gets a later
    // write time than the first write and a status kept from before would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        // The stream lives in a block of its own, because its destructor writes out the buffer and
        // closes the file. Only then do the size and time compared below hold.
        std::ofstream out(root / "file.txt", std::ios::binary | std::ios::app);
        out << "defgh";
    }
    agree(root / "file.txt", " grown");
    // The file grew through its first name and is asked about through the second: 3 bytes and 5
    // more make 8. A size taken from the folder's entry for the second name could be stale, since
    // NTFS does not refresh the entries of the other names at once.
    ASSERT_EQ(statPath(root / "second.txt", two, Follow::no), 0);
    EXPECT_EQ(two.size, 8u);
    ::SetFileAttributesW((root / "readonly.txt").wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WindowsFacilities, FinalPathFollowsRenamesAndDeletion) {
    ASSERT_TRUE(writeText(root / "before.txt", "y"));
    int err = 0;
    UniqueFd fd = openPath(root / "before.txt", Open::read, err);
    ASSERT_TRUE(fd);
    fs::rename(root / "before.txt", root / "after.txt");
    fs::path final;
    ASSERT_FALSE(finalPathOfFd(fd.get(), final));
    EXPECT_EQ(final.filename(), "after.txt") << "the name now, not the one it was opened by";
    // The descriptor stays open over the removal, so the file still exists for it while its name
    // does not. finalPathOfFd has to report that as an error and not hand out the last known path.
    ASSERT_EQ(removeFile(root / "after.txt"), 0);
    EXPECT_EQ(finalPathOfFd(fd.get(), final), winError(kErrFileNotFound)) << "a file whose name is gone";
}

TEST_F(WindowsFacilities, SingleReadsWritesTimesAndFolders) {
    const fs::path file = root / "data.bin";
    int err = 0;
    UniqueFd fd = openPath(file, Open::readWrite | Open::create, err);
    ASSERT_TRUE(fd);
    EXPECT_EQ(pwriteSome(fd.get(), "abcdef", 6, 0), 6);
    // Bytes 6 to 9 are the gap and X and Y land at 10 and 11, so the file is now 12 bytes long.
    // The read at position 12 and the seek to 12 below rely on that length.
    EXPECT_EQ(pwriteSome(fd.get(), "XY", 2, 10), 2) << "beyond the end: a gap";
    char buffer[16] = {};
    EXPECT_EQ(preadSome(fd.get(), buffer, 4, 2), 4);
    EXPECT_EQ(std::string(buffer, 4), "cdef");
    EXPECT_EQ(preadSome(fd.get(), buffer, 4, 12), 0) << "at the end";
    // readSome goes by the descriptor's own position, unlike preadSome, which is given one.
    // Seeking before each read keeps the expected bytes independent of the positioned calls above:
    // from 1, three bytes are "bcd".
    ASSERT_EQ(seekTo(fd.get(), 1), 0);
    EXPECT_EQ(readSome(fd.get(), buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "bcd");
    ASSERT_EQ(seekTo(fd.get(), 12), 0);
    EXPECT_EQ(readSome(fd.get(), buffer, 3), 0) << "the end";
    EXPECT_EQ(setBlocking(fd.get()), 0);
    errno = 0;
    EXPECT_EQ(copyFromPosition(fd.get(), fd.get(), 4), -1) << "no fast copy: the caller reads and writes";
    EXPECT_EQ(errno, ENOSYS);

    std::int64_t created = 0;
    EXPECT_TRUE(creationTimeOf(file, created));
    // Checks the unit and the epoch more than the exact time: a value in other units or counted
    // from 1601 would be far more than an hour off, while a small difference between clocks
    // passes.
    EXPECT_LT(std::llabs(created - nowNs()), 3600LL * 1000000000LL) << "made just now";
    EXPECT_FALSE(creationTimeOf(root / "none", created));
    const std::int64_t modified = 1600000000LL * 1000000000LL;
    // The access time comes first and lies five seconds after the modified time. Were the two
    // swapped, modifiedNs below would read 1600000005 seconds and not 1600000000.
    ASSERT_EQ(setFileTimes(fd.get(), modified + 5000000000LL, modified), 0);
    FileStatus st;
    ASSERT_EQ(statFd(fd.get(), st), 0);
    EXPECT_EQ(st.modifiedNs, modified);
    // release gives up ownership, so the descriptor is closed once, here, where the result can be
    // checked. With get() the destructor would close the same number a second time.
    EXPECT_EQ(closeFdChecked(fd.release()), 0);

    EXPECT_TRUE(isRunnableFile(fs::path(selfPath())));
    EXPECT_FALSE(isRunnableFile(root)) << "a folder";
    EXPECT_FALSE(isRunnableFile(root / "none"));

    fs::create_directory(root / "empty");
    fs::create_directory(root / "full");
    ASSERT_TRUE(writeText(root / "full" / "x", "x"));
    EXPECT_EQ(removeFolder(root / "empty"), 0);
    EXPECT_FALSE(fs::exists(root / "empty"));
    EXPECT_EQ(removeFolder(root / "full"), ENOTEMPTY);
    EXPECT_EQ(removeFolder(root / "none"), ENOENT);

    for (const char* n : {"a", "b", "c", "d"}) ASSERT_TRUE(writeText(root / "full" / n, n));
    UniqueFd dir = openPath(root / "full", Open::folder, err);
    int seen = 0;
    // The folder holds x, a, b, c and d. The callback returns true at the first entry (1 < 2) and
    // false at the second (2 < 2), so three are left unvisited. Stopping early is no error, and
    // the walk returns 0.
    EXPECT_EQ(forEachFolderEntryWhile(dir.get(), [&](std::string_view, FileType) { return ++seen < 2; }), 0);
    EXPECT_EQ(seen, 2) << "the walk stops when told";
}

TEST_F(WindowsFacilities, InstallerPropertiesAreReadFromAPackage) {
    const fs::path package = root / "setup.msi";
    {
        MSIHANDLE db = 0;
        ASSERT_EQ(::MsiOpenDatabaseW(package.c_str(), MSIDBOPEN_CREATE, &db), ERROR_SUCCESS);
        const wchar_t* queries[] = {
            L"CREATE TABLE `Property` (`Property` CHAR(72) NOT NULL, `Value` LONGCHAR NOT NULL LOCALIZABLE "
            L"PRIMARY KEY `Property`)",
            L"INSERT INTO `Property` (`Property`, `Value`) VALUES ('ProductVersion', '1.4.2')",
            L"INSERT INTO `Property` (`Property`, `Value`) VALUES ('ProductName', 'Vintrel \x00DC')",
        };
        // Each statement gets a view of its own, run and closed before the next. The table has to
        // exist before the inserts, so the order of the array matters.
        for (const wchar_t* q : queries) {
            MSIHANDLE view = 0;
            ASSERT_EQ(::MsiDatabaseOpenViewW(db, q, &view), ERROR_SUCCESS);
            ASSERT_EQ(::MsiViewExecute(view, 0), ERROR_SUCCESS);
            ::MsiViewClose(view);
            ::MsiCloseHandle(view);
        }
        // A value of 1024 bytes or more is refused.
        MSIHANDLE view = 0, record = ::MsiCreateRecord(1);
        // The ? is filled from field 1 of the record passed to MsiViewExecute, which spares
        // putting 1024 characters into the query text.
        ASSERT_EQ(::MsiDatabaseOpenViewW(db, L"INSERT INTO `Property` (`Property`, `Value`) VALUES ('Long', ?)", &view),
                  ERROR_SUCCESS);
        ::MsiRecordSetStringW(record, 1, std::wstring(1024, L'v').c_str());
        ASSERT_EQ(::MsiViewExecute(view, record), ERROR_SUCCESS);
        ::MsiCloseHandle(record);
        ::MsiViewClose(view);
        ::MsiCloseHandle(view);
        // The changes reach the file only with the commit. Without it, closing the database would
        // drop the table, and the read below would find no properties.
        ASSERT_EQ(::MsiDatabaseCommit(db), ERROR_SUCCESS);
        ::MsiCloseHandle(db);
    }
    int err = 0;
    UniqueFd fd = openPath(package, Open::read, err);
    ASSERT_TRUE(fd);
    std::vector<std::string> values;
    // The values come back one for each name and in the order of the names. A missing property,
    // one that is too long and an odd name each give an empty string in their place while the call
    // as a whole succeeds.
    ASSERT_TRUE(readMsiProperties(fd.get(), {"ProductVersion", "Missing", "ProductName", "Long", "x' OR '1'='1"},
                                  values));
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values[0], "1.4.2");
    EXPECT_EQ(values[1], "");
    EXPECT_EQ(values[2], "Vintrel \xC3\x9C");
    EXPECT_EQ(values[3], "") << "too long";
    // Put into the query's text, this name would close the quoted string and match each row of the
    // table, and some property's value would come back. An empty value shows that it was looked up
    // as a plain name.
    EXPECT_EQ(values[4], "") << "a name is never part of the query";

    ASSERT_TRUE(writeText(root / "not.msi", "not a package"));
    UniqueFd text = openPath(root / "not.msi", Open::read, err);
    // The vector still holds the five values from the call above, so the check after this one also
    // shows that a failed read empties it.
    EXPECT_FALSE(readMsiProperties(text.get(), {"ProductVersion"}, values));
    EXPECT_TRUE(values.empty());
}

// A self-signed root certificate (P-256, "Vintrel Check Root") whose key
// is gone: it signs nothing, so no package can chain to it.
constexpr char kSomeRootPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkDCCATWgAwIBAgIUWl5DLCpwAD9RzY00sDeZyaLg74AwCgYIKoZIzj0EAwIw\n"
    "HTEbMBkGA1UEAwwSVmludHJlbCBDaGVjayBSb290MB4XDTI2MTIxNjEzNTkxNloX\n"
    "DTM2MTIxMzEzNTkxNlowHTEbMBkGA1UEAwwSVmludHJlbCBDaGVjayBSb290MFkw\n"
    "EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEbiPRHb8/pn2IyJFAo/Xl9HuVaOnbNRWN\n"
    "Fxy/nZbrM6T5SUK9fVq+WuCYcX8vDPmvFvNvghgYua2ztNdWKQ0k06NTMFEwHQYD\n"
    "VR0OBBYEFLqUxCEhhBKOmybcI3Q+F/BmUJq2MB8GA1UdIwQYMBaAFLqUxCEhhBKO\n"
    "mybcI3Q+F/BmUJq2MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIh\n"
    "ANuxL89n1J6bjGkyijhqYFmrIElsJjbRUUhy35vBOfoGAiEA7uHPQfAOq2udWLZI\n"
    "SoXA++CIA+SaBOY+HpNkthbfO6o=\n"
    "-----END CERTIFICATE-----\n";

TEST_F(WindowsFacilities, UnsignedPackagesAreNotVerified) {
    int err = 0;
    PackageSigner signer;
    // Filled beforehand to show that a verdict without a signer clears the structure, so that a
    // caller cannot show the name from an earlier check.
    signer.subjectName = "left over";
    // This test program itself is an unsigned executable.
    UniqueFd self = openPath(fs::path(selfPath()), Open::read, err);
    ASSERT_TRUE(self);
    EXPECT_EQ(verifyPackageSignature(self.get(), fs::path(selfPath()), kSomeRootPem, 1 << 20, signer),
              SignatureVerdict::notSigned);
    EXPECT_TRUE(signer.subjectName.empty());
    EXPECT_EQ(verifyPackageSignature(self.get(), fs::path(selfPath()), "", 1 << 20, signer),
              SignatureVerdict::refused)
        << "no trusted root: nothing passes";
    ASSERT_TRUE(writeText(root / "setup.msi", "not a package at all"));
    UniqueFd junk = openPath(root / "setup.msi", Open::read, err);
    const SignatureVerdict v = verifyPackageSignature(junk.get(), root / "setup.msi", kSomeRootPem, 1 << 20, signer);
    // Either verdict will do, since the system may see the file as unsigned or fail to read it as
    // a package. What counts is that it does not pass.
    EXPECT_TRUE(v == SignatureVerdict::notSigned || v == SignatureVerdict::refused) << static_cast<int>(v);
}

// An RSA key made with the system's CNG, and a PKCS#1 v1.5 SHA-256 signature.
struct RsaKey {
    // Raw big-endian bytes, as the key export delivers them and as verifyRsaSha256 takes them.
    std::string modulus, exponent;
    std::string sign(const std::string& message) const {
        const auto digest = sha256Digest(message).value_or("");
        DWORD size = 0;
        BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
        auto* hash = reinterpret_cast<PUCHAR>(const_cast<char*>(digest.data()));
        // The first call has no output buffer and only asks for the size, the second one signs.
        // Both are given the same padding, which names SHA-256 as the hash that goes into the
        // signature. A failure in either returns an empty string, which the size check in the test
        // catches.
        if (BCryptSignHash(key, &padding, hash, 32, nullptr, 0, &size, BCRYPT_PAD_PKCS1) < 0) return {};
        std::string sig(size, '\0');
        if (BCryptSignHash(key, &padding, hash, 32, reinterpret_cast<PUCHAR>(sig.data()), size, &size,
                           BCRYPT_PAD_PKCS1) < 0)
            return {};
        sig.resize(size);
        return sig;
    }
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
};

// Makes a 2048-bit key pair and fills in the public parts from its exported blob. The struct has
// no destructor, so the caller must destroy the key and close the provider itself. The key cannot
// sign or be exported before BCryptFinalizeKeyPair.
bool makeRsaKey(RsaKey& out) {
    if (BCryptOpenAlgorithmProvider(&out.alg, BCRYPT_RSA_ALGORITHM, nullptr, 0) < 0 ||
        BCryptGenerateKeyPair(out.alg, &out.key, 2048, 0) < 0 || BCryptFinalizeKeyPair(out.key, 0) < 0)
        return false;
    DWORD size = 0;
    if (BCryptExportKey(out.key, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0) < 0) return false;
    std::string blob(size, '\0');
    if (BCryptExportKey(out.key, nullptr, BCRYPT_RSAPUBLIC_BLOB, reinterpret_cast<PUCHAR>(blob.data()), size, &size,
                        0) < 0)
        return false;
    const auto* header = reinterpret_cast<const BCRYPT_RSAKEY_BLOB*>(blob.data());
    // The exported blob is a fixed header, then the exponent, then the modulus, with both lengths
    // in the header. With a 24-byte header and a 3-byte exponent, the exponent is at 24 to 26 and
    // the 256 bytes of the modulus start at 27.
    out.exponent = blob.substr(sizeof(BCRYPT_RSAKEY_BLOB), header->cbPublicExp);
    out.modulus = blob.substr(sizeof(BCRYPT_RSAKEY_BLOB) + header->cbPublicExp, header->cbModulus);
    return true;
}

TEST(WindowsCrypto, RsaSha256SignaturesAndConstantTimeCompare) {
    RsaKey key;
    ASSERT_TRUE(makeRsaKey(key));
    const std::string message = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0";
    const std::string sig = key.sign(message);
    ASSERT_EQ(sig.size(), 256u);
    std::string changed = sig;
    // Flips a single bit and keeps the length, so this case is refused by the signature's
    // arithmetic and not by a length check, which the shortened signature covers.
    changed[100] ^= 1;
    struct Case {
        const char* what;
        std::string modulus, exponent, message, signature;
        SignatureCheck expected;
    } cases[] = {
        {"valid", key.modulus, key.exponent, message, sig, SignatureCheck::valid},
        {"leading zero of a JSON Web Key's n", std::string(1, '\0') + key.modulus, key.exponent, message, sig,
         SignatureCheck::valid},
        {"other message", key.modulus, key.exponent, message + ".", sig, SignatureCheck::invalid},
        {"changed signature", key.modulus, key.exponent, message, changed, SignatureCheck::invalid},
        {"short signature", key.modulus, key.exponent, message, sig.substr(1), SignatureCheck::invalid},
        {"empty signature", key.modulus, key.exponent, message, "", SignatureCheck::invalid},
        {"no modulus", "", key.exponent, message, sig, SignatureCheck::unusableKey},
        {"no exponent", key.modulus, "", message, sig, SignatureCheck::unusableKey},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verifyRsaSha256(c.modulus, c.exponent, c.message, c.signature), c.expected) << c.what;
    // The key goes before the provider it was made from. The signature cases are finished by now,
    // so nothing uses it any more.
    BCryptDestroyKey(key.key);
    BCryptCloseAlgorithmProvider(key.alg, 0);

    const char a[] = "secret-a", b[] = "secret-b";
    EXPECT_TRUE(constantTimeEqual(a, a, sizeof a));
    EXPECT_FALSE(constantTimeEqual(a, b, sizeof a));
    // The strings differ only at index 7, so 7 bytes compare just "secret-". The calls above use
    // sizeof, which is 9 with the terminator, and do reach the difference.
    EXPECT_TRUE(constantTimeEqual(a, b, 7)) << "only the first bytes compared";
    char secret[] = "token";
    secureZero(secret, sizeof secret);
    EXPECT_EQ(std::string(secret, sizeof secret), std::string(sizeof secret, '\0'));
}

TEST(WindowsSystem, NamesProgramPathVolumesAndHttpsNumbers) {
    EXPECT_FALSE(currentUserName().empty());
    EXPECT_FALSE(computerName().empty());
    EXPECT_EQ(currentUserId(), 0u);
    const fs::path program = currentProgramPath();
    EXPECT_EQ(program.filename(), fs::path(selfPath()).filename()) << program.string();
    EXPECT_TRUE(program.is_absolute());

    std::uint64_t device = 0, mount = 0;
    bool known = false;
    ASSERT_EQ(volumeAndMountOfPath(fs::temp_directory_path(), device, mount, known), 0);
    FileStatus st;
    ASSERT_EQ(statPath(fs::temp_directory_path(), st), 0);
    EXPECT_TRUE(known);
    // Two separate calls have to name a volume by the same number, or code that compares one with
    // the other would take a single volume for two.
    EXPECT_EQ(device, st.device) << "the volume is the one a status call names";
    EXPECT_EQ(volumeAndMountOfPath(fs::temp_directory_path() / "none" / "x", device, mount, known), ENOENT);

    EXPECT_EQ(httpsErrorNumber(12002), 12002u) << "WinHTTP's own numbers stand";
    EXPECT_EQ(httpsErrorNumber(12175), 12175u);
    // A zero would read as no error, so it is replaced by a number that does say the request
    // failed.
    EXPECT_EQ(httpsErrorNumber(0), 12004u);
    EXPECT_FALSE(httpsBodyCutShort(12002));
    EXPECT_FALSE(httpsBodyCutShort(0));
}

// The window program starts wherever the user's desktop is, whatever the
// environment says (Windows has no DISPLAY), and not on a window station
// nobody sees (a service's, a task's without a logged-on user).
TEST(WindowsSystem, AWindowCanShowOnTheInteractiveWindowStationOnly) {
    // Copied into a string at once, because the pointer from getenv need not survive the _putenv
    // calls below.
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    // The process has two copies of its environment: the system's, changed here, and the C
    // runtime's, changed by _putenv, where an empty value removes the variable. Clearing both
    // means that no way of looking it up still finds a DISPLAY.
    SetEnvironmentVariableW(L"DISPLAY", nullptr);
    _putenv("DISPLAY=");
    _putenv("WAYLAND_DISPLAY=");
    EXPECT_TRUE(hasWindowSystem()) << "the interactive window station, no DISPLAY";

    // This handle is needed to switch back and must not be closed, unlike the one from
    // CreateWindowStationW.
    HWINSTA interactive = GetProcessWindowStation();
    HWINSTA hidden = CreateWindowStationW(L"vintrel-check-hidden", 0, WINSTA_ALL_ACCESS, nullptr);
    ASSERT_NE(hidden, nullptr) << GetLastError();
    ASSERT_TRUE(SetProcessWindowStation(hidden));
    // Only stored here and checked after the switch back, so that the process has already left the
    // hidden station when the result is judged. The station also has to be left before it can be
    // closed.
    const bool onHidden = hasWindowSystem();
    ASSERT_TRUE(SetProcessWindowStation(interactive));
    CloseWindowStation(hidden);
    EXPECT_FALSE(onHidden) << "a window station of its own";
    EXPECT_TRUE(hasWindowSystem()) << "back on the interactive one";

    if (!display.empty()) _putenv(("DISPLAY=" + display).c_str());
}

// On Windows RAGEPluginHook.exe runs on the system itself: its command is the
// program alone, named in UTF-8, with no prefix and no environment of its own.
TEST_F(WindowsFacilities, RagePluginHookRunsWithoutAPrefix) {
    EXPECT_TRUE(windowsProgramsRunNatively());
    const fs::path game = root / fs::u8path("Spel \xc3\x85sa");
    const fs::path exe = game / "RAGEPluginHook.exe";
    // Neither the game folder nor the program has been created, so the command must come out of
    // the two paths alone. The non-ASCII folder name shows that argv carries UTF-8.
    const rphstart::PrefixCommand command = rphstart::commandFor(game, exe);
    ASSERT_TRUE(command.ok) << command.message;
    EXPECT_EQ(command.argv, std::vector<std::string>{utf8(exe)});
    EXPECT_TRUE(command.environment.empty());
}

TEST_F(WindowsFacilities, ProgramsRunInsteadOrGetAFilePassedOn) {
    // runInstead: the child runs this program again with --exit 7 in its place
    // and ends with that program's code.
    PROCESS_INFORMATION child = startChild({"--run-instead"});
    EXPECT_EQ(waitChild(child), 7u);

    const fs::path file = root / "package.msi";
    ASSERT_TRUE(writeText(file, "passed content"));
    int err = 0;
    UniqueFd fd = openPath(file, Open::read, err);
    ASSERT_TRUE(fd);
    // The name has to work in another process, where this descriptor's number means nothing. On
    // Windows it is a path to the file itself, as the comparison below shows.
    const std::string name = passedFileName(fd.get());
    EXPECT_TRUE(fs::equivalent(fs::u8path(name), file)) << name;
    const std::string self = utf8(fs::path(selfPath()));
    int pid = -1;
    // The child gets the file's name and the content it should find, compares them itself and
    // answers through its exit code: 0 for a match, 1 for other content, 2 if the file did not
    // open.
    ASSERT_EQ(startProgramPassingFile(fs::path(selfPath()), {self, "--read-passed", name, "passed content"},
                                      root, fd.get(), pid),
              0);
    ASSERT_GT(pid, 0);
    // startProgramPassingFile returns only the process number, so a handle is opened for it:
    // SYNCHRONIZE to wait on it, and the query right to read its exit code.
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    ASSERT_TRUE(process);
    ::WaitForSingleObject(process, 60000);
    DWORD code = 999;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    EXPECT_EQ(code, 0u) << "the program read the passed file";
    EXPECT_EQ(startProgramPassingFile(root / "none.exe", {"none"}, root, fd.get(), pid), ENOENT);
}

// A name outside the ANSI code page (Greek and Japanese beside a Western one)
// reaches the program whole through programArguments, where argv has lost it;
// the program files it starts carry ".exe"; a file that is not there, or a
// folder, is not handed to the shell to open.
TEST_F(WindowsFacilities, ArgumentsProgramNamesAndOpeningFiles) {
    PROCESS_INFORMATION child = startChild({"--own-arguments", kWideName, "two words"});
    EXPECT_EQ(waitChild(child), 0u) << "1: the name was lost, 2: the arguments were split or missing";
    EXPECT_EQ(programFileName("vintrel-gui"), "vintrel-gui.exe");
    EXPECT_FALSE(openFile(root / "not there.txt"));
    EXPECT_FALSE(openFile(root));
}

}  // namespace

// Runs in the second process that startChild or startProgramPassingFile has started; the return
// value is meant as its exit code, which the waiting test reads. argv[1] must exist, so the caller
// has to check argc first. An unknown task, or one with the wrong number of arguments, gives 100,
// which no test expects.
int facilityChildTask(int argc, char** argv) {
    const std::string task = argv[1];
    if (task == "--hold" && argc == 4) {
        int err = 0;
        UniqueFd fd = openPath(fs::u8path(argv[2]), Open::read, err);
        if (!fd) return 2;
        // The ready file is made only after the held one is open, because the parent takes its
        // appearance as proof of that. The handle then stays open during the sleep, whose 60
        // seconds also bound the child's life should the parent fail before ending it.
        UniqueFd ready = openPath(fs::u8path(argv[3]), Open::write | Open::create, err);
        ready.reset();
        ::Sleep(60000);
        return 0;
    }
    if (task == "--run-instead" && argc == 2) {
        const std::string self = utf8(fs::path(selfPath()));
        std::string exitArg = "--exit", code = "7";
        // An argument list in the form of argv: modifiable strings, the program first and a null
        // pointer at the end. The chain is parent, this child, then the same program with --exit
        // 7, whose code must come back to the parent as the child's own.
        char* args[] = {const_cast<char*>(self.c_str()), exitArg.data(), code.data(), nullptr};
        runInstead(fs::path(selfPath()), args);
        return 3;  // only on failure
    }
    if (task == "--exit" && argc == 3) return std::atoi(argv[2]);
    if (task == "--own-arguments" && argc == 4) {
        const std::vector<std::string> args = programArguments(argc, argv);
        // Checks the count and the neighbours first, so that 2 means the arguments were split or
        // missing and 1 means that only the wide name was damaged. The test's message relies on
        // these two codes.
        if (args.size() != 4 || args[1] != task || args[3] != "two words") return 2;
        return args[2] == kWideName ? 0 : 1;
    }
    if (task == "--read-passed" && argc == 4) {
        int err = 0;
        UniqueFd fd = openPath(fs::u8path(argv[2]), Open::read, err);
        if (!fd) return 2;
        std::string content(256, '\0');
        // Cut to the number of bytes really read, since the rest of the 256 are zeros and would
        // make the comparison fail. The expected text must therefore be no longer than 256 bytes;
        // "passed content" has 14.
        content.resize(readFull(fd.get(), content.data(), content.size()));
        return content == argv[3] ? 0 : 1;
    }
    return 100;
}
