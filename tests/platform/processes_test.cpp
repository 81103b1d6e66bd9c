/*
 * Checks how running processes are listed and described, both on the real /proc and on folders
 * built to look like it. Tests with made-up data write the text files and image links of a few
 * numbered folders, pass the parent folder to listProcesses and compare the entries; one test
 * skips the listing and feeds facts straight to describeProcess. Two tests share a ProcessCache
 * between listings and check what may be reused, one through a counter of files read, the other
 * through a child that changes its image. Children forked from a copied program are polled until
 * their new image shows, then killed and reaped.
 */
#include "platform/processes.h"

#include "platform/winerror.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace {

using platform::ProcessEntry;
using platform::ProcessFacts;

// Returns a pointer into the list, or null when the pid is not in it. Another listProcesses into
// the same vector can leave the pointer dangling, which is why the polling loops look the entry up
// again after each listing.
const ProcessEntry* findPid(const std::vector<ProcessEntry>& list, std::uint32_t pid) {
    auto it = std::find_if(list.begin(), list.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
    return it == list.end() ? nullptr : &*it;
}

TEST(Processes, RealListHoldsThisProcessAndAChildStartedFromACopiedProgram) {
    testsupport::TempDir dir;
    // A copy in the test's own folder gives the child an image path no other process has, and the
    // space in the folder name shows that the path is not cut there.
    const auto program = dir / "Game Folder" / "tool";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const pid_t child = ::fork();
    // The child goes straight to exec and leaves through _exit if that fails, so it never returns
    // into the test framework it was forked with. The argument 60 keeps the program asleep long
    // enough to be found.
    if (child == 0) {
        ::execl(program.c_str(), "tool", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The child shows its new image once exec is done.
    std::vector<ProcessEntry> list;
    std::error_code ec;
    const ProcessEntry* entry = nullptr;
    // Up to 2000 rounds with a pause of 1 ms give the child at least two seconds to reach exec.
    // Running out of rounds is caught after the loop, by the null check or by the path comparison.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(platform::listProcesses(list, ec)) << ec.message();
        entry = findPid(list, static_cast<std::uint32_t>(child));
        if (entry && entry->path == program) break;
        ::usleep(1000);
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, "tool");
    EXPECT_TRUE(entry->pathKnown);
    EXPECT_EQ(entry->path, program);

    const ProcessEntry* self = findPid(list, static_cast<std::uint32_t>(::getpid()));
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->path, std::filesystem::read_symlink("/proc/self/exe"));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(Processes, UnreadableListIsAFailure) {
    testsupport::TempDir dir;
    // Starts with one entry so that the last check proves a failed listing clears old content
    // instead of leaving it for the caller to mistake for a result.
    std::vector<ProcessEntry> list{ProcessEntry{}};
    std::error_code ec;
    EXPECT_FALSE(platform::listProcesses(list, ec, dir / "no-proc"));
    EXPECT_EQ(ec, platform::winError(2));
    EXPECT_TRUE(list.empty());
}

TEST(Processes, NameAndImageFromWhatProcSays) {
    testsupport::TempDir dir;
    // A Wine prefix whose C: drive is a folder of its own and D: a dangling link.
    const auto prefix = dir / "pfx";
    // Just the folders are made, not the .exe files named in the cases: a path counts as known
    // once its drive can be resolved, whether or not the file is there.
    std::filesystem::create_directories(prefix / "drive_c" / "Games");
    std::filesystem::create_directories(prefix / "dosdevices");
    // A relative link target is resolved from the folder that holds the link, so this one leads to
    // pfx/drive_c.
    std::filesystem::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
    std::filesystem::create_directory_symlink(dir / "nowhere", prefix / "dosdevices" / "d:");
    // The expected paths have links resolved, because the drive is itself a link and the temporary
    // folder may be reached through one too.
    const std::filesystem::path canonicalC = std::filesystem::canonical(prefix / "drive_c");

    // The text labels a failure, the facts are the input, and the last three members are the
    // expected entry. An unknown path goes with an empty one in all cases.
    struct Case {
        const char* what;
        ProcessFacts facts;
        std::string name;
        bool pathKnown;
        std::filesystem::path path;
    };
    // Under Wine the image link names this loader rather than the Windows program, so the expected
    // name and path have to come from the command line.
    const std::filesystem::path wine = "/usr/lib/wine/wine64-preloader";
    // Z: stands for the Unix root and needs no prefix: Z:\home\me\GTA V\GTA5.exe becomes
    // /home/me/GTA V/GTA5.exe. Other letters go through the prefix's dosdevices links, and ".." is
    // folded away, so C:\Games\..\Games\PlayGTAV.exe ends in drive_c/Games/PlayGTAV.exe. In the D:
    // case the short name is cut to the kernel's 15 characters, "RAGEPluginHook.", yet the full
    // name is still expected from the command line although the path stays unknown.
    const Case cases[] = {
        {"native program", {true, "/usr/bin/bash", "-bash", "bash", {}}, "bash", true, "/usr/bin/bash"},
        {"native, image unreadable (another user's)", {false, {}, "/usr/sbin/sshd", "sshd", {}}, "sshd", false, {}},
        {"kernel thread", {false, {}, "", "kworker/0:1", {}}, "kworker/0:1", false, {}},
        {"Windows program on drive Z:", {true, wine, "Z:\\home\\me\\GTA V\\GTA5.exe", "GTA5.exe", {}},
         "GTA5.exe", true, "/home/me/GTA V/GTA5.exe"},
        {"drive C: through the prefix", {true, wine, "C:\\Games\\..\\Games\\PlayGTAV.exe", "PlayGTAV.exe", prefix},
         "PlayGTAV.exe", true, canonicalC / "Games" / "PlayGTAV.exe"},
        {"drive letter in lower case, forward slashes", {true, wine, "c:/Games/x.EXE", "x.EXE", prefix},
         "x.EXE", true, canonicalC / "Games" / "x.EXE"},
        {"drive that leads nowhere", {true, wine, "D:\\RAGEPluginHook.exe", "RAGEPluginHook.", prefix},
         "RAGEPluginHook.exe", false, {}},
        {"drive C: without a known prefix", {true, wine, "C:\\Games\\OpenIV.exe", "OpenIV.exe", {}},
         "OpenIV.exe", false, {}},
        {"relative Windows image", {true, wine, "GTA5.exe", "GTA5.exe", prefix}, "GTA5.exe", false, {}},
        {"Unix path given to Wine", {true, wine, "/games/gta/../gta/GTA5.exe", "GTA5.exe", {}}, "GTA5.exe", true,
         "/games/gta/GTA5.exe"},
        {"native program whose file ends in .exe", {true, "/opt/t/tool.exe", "/opt/t/tool.exe", "tool.exe", {}},
         "tool.exe", true, "/opt/t/tool.exe"},
    };
    for (const Case& c : cases) {
        const ProcessEntry e = platform::describeProcess(42, c.facts);
        EXPECT_EQ(e.pid, 42u) << c.what;
        EXPECT_EQ(e.name, c.name) << c.what;
        EXPECT_EQ(e.pathKnown, c.pathKnown) << c.what;
        EXPECT_EQ(e.path, c.path) << c.what;
    }
}

TEST(Processes, ListsAProcFolderWithWinePrograms) {
    testsupport::TempDir dir;
    const auto proc = dir / "proc";
    const auto prefix = dir / "prefix";
    std::filesystem::create_directories(prefix / "dosdevices");
    std::filesystem::create_directories(dir / "games");
    std::filesystem::create_directory_symlink(dir / "games", prefix / "dosdevices" / "g:");
    using namespace std::string_literals;
    // 100: a native program; 200: a game under Wine; 300: ended between listing and reading.
    dir.write("proc/100/cmdline", "/usr/bin/native\0--flag\0"s);
    dir.write("proc/100/comm", "native\n");
    // The link target need not exist, since creating a symbolic link does not look at it; the
    // listing reports the target as the image path.
    std::filesystem::create_symlink("/usr/bin/native", proc / "100" / "exe");
    // Arguments are separated by NUL, not by spaces, so "GTA V" stays in one piece and "-windowed"
    // is left out of the path. The s suffix keeps the embedded NULs; a plain literal would end at
    // the first one.
    dir.write("proc/200/cmdline", "G:\\GTA V\\GTA5.exe\0-windowed\0"s);
    dir.write("proc/200/comm", "GTA5.exe\n");
    dir.write("proc/200/environ", "HOME=/root\0WINEPREFIX="s + prefix.string() + "\0"s);
    std::filesystem::create_symlink("/usr/bin/wine64-preloader", proc / "200" / "exe");
    // An empty folder gives nothing to describe, so 300 must be missing from the result without
    // making the whole listing fail.
    std::filesystem::create_directories(proc / "300");
    // 400: a game started through a link and with other letter case than on disk.
    dir.write("games/Real Game/GTA5.exe", "MZ");
    std::filesystem::create_directory_symlink(dir / "games" / "Real Game", dir / "games" / "Linked");
    dir.write("proc/400/cmdline", "G:\\linked\\gta5.EXE\0"s);
    dir.write("proc/400/comm", "gta5.EXE\n");
    dir.write("proc/400/environ", "WINEPREFIX="s + prefix.string() + "\0"s);
    std::filesystem::create_symlink("/usr/bin/wine64-preloader", proc / "400" / "exe");
    dir.write("proc/self/comm", "ignored\n");
    dir.write("proc/meminfo", "ignored");

    std::vector<ProcessEntry> list;
    std::error_code ec;
    ASSERT_TRUE(platform::listProcesses(list, ec, proc)) << ec.message();
    // Folder iteration has no fixed order, so the list is sorted before entries are checked by
    // index.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].pid, 100u);
    EXPECT_EQ(list[0].name, "native");
    EXPECT_EQ(list[0].path, "/usr/bin/native");
    EXPECT_EQ(list[1].pid, 200u);
    EXPECT_EQ(list[1].name, "GTA5.exe");
    EXPECT_TRUE(list[1].pathKnown);
    // "GTA V" does not exist below games, so the rest of the path is kept as the command line
    // spells it. For 400 the file does exist, and G:\linked\gta5.EXE is matched without regard to
    // case and followed to Real Game/GTA5.exe.
    EXPECT_EQ(list[1].path, std::filesystem::canonical(dir / "games") / "GTA V" / "GTA5.exe");
    EXPECT_EQ(list[2].pid, 400u);
    EXPECT_EQ(list[2].path, std::filesystem::canonical(dir / "games" / "Real Game" / "GTA5.exe"));
}


// A /proc/<pid>/stat text with the given short name and start time.
std::string statText(std::uint32_t pid, const std::string& comm, std::uint64_t start) {
    std::string text = std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 4194560 100 0 0 0 1 1 0 0 20 0 1 0 ";
    return text + std::to_string(start) + " 1000 100 18446744073709551615\n";
}

TEST(Processes, KeptImagesServeOnlyTheSameProcess) {
    testsupport::TempDir dir;
    const auto proc = dir / "proc";
    using namespace std::string_literals;
    const auto process = [&](std::uint32_t pid, const std::string& comm, std::uint64_t start,
                             const std::string& cmdline, const std::filesystem::path& exe) {
        const std::string base = "proc/" + std::to_string(pid);
        dir.write(base + "/stat", statText(pid, comm, start));
        dir.write(base + "/comm", comm + "\n");
        dir.write(base + "/cmdline", cmdline);
        // Creating a link fails if the name is taken, so a second call for the same pid has to
        // remove the old one first. On the first call there is nothing to remove, which is no
        // error.
        std::filesystem::remove(proc / std::to_string(pid) / "exe");
        std::filesystem::create_symlink(exe, proc / std::to_string(pid) / "exe");
    };
    // 100 stays; 200 ends and its number comes back as another program; 300
    // replaces its image; 400 is caught while it names itself; 500 has a
    // name with spaces and parentheses.
    process(100, "native", 1000, "/usr/bin/native\0"s, "/usr/bin/native");
    process(200, "editor", 2000, "/usr/bin/editor\0"s, "/usr/bin/editor");
    process(300, "launcher", 3000, "/usr/bin/launcher\0"s, "/usr/bin/launcher");
    process(400, "GTA5.exe", 4000, "/usr/bin/wine64-preloader\0"s, "/usr/bin/wine64-preloader");
    process(500, "a) (b", 5000, "/usr/bin/odd\0"s, "/usr/bin/a) (b");

    platform::ProcessCache cache;
    std::vector<ProcessEntry> list;
    std::error_code ec;
    // The counter is a running total that other listings also raise, so the test works with
    // differences.
    const std::uint64_t before = platform::processFilesRead();
    ASSERT_TRUE(platform::listProcesses(list, ec, proc, &cache)) << ec.message();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(cache.byPid.count(400), 0u);  // name and image disagree: not kept
    const std::uint64_t first = platform::processFilesRead() - before;

    // What a kept process's files say later is not read again; everything
    // that tells another process apart is.
    process(100, "native", 1000, "/usr/bin/changed\0"s, "/usr/bin/changed");
    // Pid 200 comes back with a new start time as well as a new name. Pid 300 below keeps start
    // time 3000 and changes its name, as after an exec, so the start time alone cannot decide
    // whether a kept image still holds.
    process(200, "GTA5.exe", 2500, "G:\\GTA V\\GTA5.exe\0"s, "/usr/bin/wine64-preloader");
    process(300, "GTA5.exe", 3000, "Z:\\games\\GTA5.exe\0"s, "/usr/bin/wine64-preloader");
    process(400, "GTA5.exe", 4000, "Z:\\games\\GTA V\\GTA5.exe\0"s, "/usr/bin/wine64-preloader");
    process(600, "OpenIV.exe", 6000, "Z:\\tools\\OpenIV.exe\0"s, "/usr/bin/wine64-preloader");
    const std::uint64_t mark = platform::processFilesRead();
    ASSERT_TRUE(platform::listProcesses(list, ec, proc, &cache)) << ec.message();
    const std::uint64_t second = platform::processFilesRead() - mark;
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    ASSERT_EQ(list.size(), 6u);
    // The old path is the proof of reuse: the files of 100 now say /usr/bin/changed, but its stat
    // text is the same as before.
    EXPECT_EQ(list[0].path, "/usr/bin/native");
    EXPECT_EQ(list[1].name, "GTA5.exe");
    EXPECT_EQ(list[2].name, "GTA5.exe");
    EXPECT_EQ(list[2].path, "/games/GTA5.exe");
    EXPECT_EQ(list[3].path, "/games/GTA V/GTA5.exe");
    EXPECT_EQ(list[4].path, "/usr/bin/a) (b");
    EXPECT_EQ(list[5].path, "/tools/OpenIV.exe");
    // Six stat files, and command line, image link and environment of the
    // four new or changed Windows programs.
    EXPECT_EQ(first, 5u * 3u);
    // 6 + 4 * 3 = 18 reads: 100 and 500 cost their stat file alone, while 200, 300, 400 and 600
    // cost three more each. Reading everything again would raise this count.
    EXPECT_EQ(second, 6u + 4u * 3u);

    // A process that ended is dropped from the cache.
    std::filesystem::remove_all(proc / "500");
    ASSERT_TRUE(platform::listProcesses(list, ec, proc, &cache)) << ec.message();
    EXPECT_EQ(list.size(), 5u);
    EXPECT_EQ(cache.byPid.count(500), 0u);

    // A folder without stat files is read in full each time.
    const auto bare = dir / "bare";
    dir.write("bare/700/cmdline", "/usr/bin/plain\0"s);
    dir.write("bare/700/comm", "plain\n");
    ASSERT_TRUE(platform::listProcesses(list, ec, bare, &cache)) << ec.message();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "plain");
}

TEST(Processes, ProgramStartedBetweenTwoListingsOfOneCacheIsFound) {
    testsupport::TempDir dir;
    const auto program = dir / "Game Folder" / "tool";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    platform::ProcessCache cache;
    std::vector<ProcessEntry> list;
    std::error_code ec;
    // Fills the cache before the fork, so the child is a process the cache has not seen.
    ASSERT_TRUE(platform::listProcesses(list, ec, "/proc", &cache)) << ec.message();
    ASSERT_TRUE(findPid(list, static_cast<std::uint32_t>(::getpid())));

    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(program.c_str(), "tool", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Seen first as a copy of this test program, then under its new image.
    const ProcessEntry* entry = nullptr;
    // Exec keeps the pid and the start time, so an early round may have cached the child under the
    // test program's image. The loop can end well only if the changed short name makes the cache
    // give that image up.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(platform::listProcesses(list, ec, "/proc", &cache)) << ec.message();
        entry = findPid(list, static_cast<std::uint32_t>(child));
        if (entry && entry->path == program) break;
        ::usleep(1000);
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->path, program);
    EXPECT_EQ(entry->name, "tool");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
