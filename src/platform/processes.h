#pragma once
// The list of running processes, read from /proc.
//
// For each process: its number, the file name of its executable, and the full
// image path when it can be read. A native process's image is the target of
// /proc/<pid>/exe. A Windows program running under Wine or Proton shows the
// Wine loader there; its Windows image is argv[0] of /proc/<pid>/cmdline,
// split on "/" and "\". A Windows path ("Z:\games\GTA5.exe") is turned into
// the Linux path through the drive links of the process's Wine prefix
// ($WINEPREFIX/dosdevices, default ~/.wine); a drive that cannot be resolved
// leaves the path unknown (the name is still given), and so does a relative
// argv[0].
//
// A list that cannot be read is a failure, never an empty "nothing runs".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace platform {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string name;               // the executable's file name (UTF-8, as found)
    bool pathKnown = false;
    std::filesystem::path path;     // the full image path; empty when unknown
};

// What was read of each process, kept between the listings of one change: a
// process whose number, start time and short name are those of a kept one
// costs one read (/proc/<pid>/stat) instead of three or four. A program that
// replaces its image (exec) gets the new image's short name, so it is read
// again; so is a process whose short name may be a Windows program's but is
// not the start of its image's name (caught while Wine names it). The folder
// itself is listed every time.
struct ProcessCache {
    struct Kept {
        std::uint64_t startTime = 0;
        std::string comm;
        ProcessEntry entry;
    };
    std::unordered_map<std::uint32_t, Kept> byPid;
};

// Lists the processes under `procRoot` (a /proc-like folder). False with `ec`
// set when the folder cannot be read; processes that end while they are being
// read are left out. With `cache`, processes already in it are taken from it
// and the cache is brought up to date (processes gone are dropped).
bool listProcesses(std::vector<ProcessEntry>& out, std::error_code& ec,
                   const std::filesystem::path& procRoot = "/proc", ProcessCache* cache = nullptr);

// How many files and links under the /proc folders listProcesses has opened or
// read in this program so far (for benchmarks).
std::uint64_t processFilesRead();

// What one process's /proc entries say about it, turned into its name and
// image path. Split out so the rules can be tested without such processes.
struct ProcessFacts {
    bool exeKnown = false;
    std::filesystem::path exe;      // target of /proc/<pid>/exe
    std::string argv0;              // first element of /proc/<pid>/cmdline
    std::string comm;               // /proc/<pid>/comm without the line break
    std::filesystem::path winePrefix;  // WINEPREFIX of the process, else its HOME/.wine; may be empty
};
ProcessEntry describeProcess(std::uint32_t pid, const ProcessFacts& facts);

// True when `name` looks like a Windows program file (ends in ".exe", any case).
bool isWindowsProgramName(std::string_view name);

// The full path of this program's executable as the system has it; empty
// when the system does not tell it.
std::filesystem::path currentProgramPath();

}  // namespace platform
