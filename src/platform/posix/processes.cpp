#include "platform/processes.h"

#include "platform/fd.h"
#include "platform/pathrules.h"
#include "platform/winerror.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace platform {
namespace {

std::atomic<std::uint64_t> filesRead{0};

// The kernel keeps a process's short name to this many bytes: a longer name
// ("GTA5_Enhanced.exe") is cut.
constexpr std::size_t kShortNameLimit = 15;

bool readProcFile(const std::filesystem::path& file, std::string& out, std::size_t limit, int& err) {
    filesRead.fetch_add(1, std::memory_order_relaxed);
    return readSmallFile(file, out, limit, err);
}

// The short name and start time (in clock ticks after boot) from the text of
// /proc/<pid>/stat: "<pid> (<comm>) <state> ..." with the start time the 22nd
// field. The name may hold spaces and parentheses; it ends at the last ")".
bool parseStat(const std::string& text, std::string& comm, std::uint64_t& startTime) {
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    comm = text.substr(open + 1, close - open - 1);
    std::size_t pos = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (pos < text.size() && text[pos] == ' ') ++pos;
        const std::size_t end = text.find(' ', pos);
        if (pos >= text.size()) return false;
        if (field == 22) {
            const std::string value = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return false;
            startTime = std::strtoull(value.c_str(), nullptr, 10);
            return true;
        }
        if (end == std::string::npos) return false;
        pos = end;
    }
    return false;
}

bool asciiEndsWithFolded(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    text.remove_prefix(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// The last component of a path written with "/" or "\" separators.
std::string lastComponent(std::string_view text) {
    const auto cut = text.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

bool readLink(const std::filesystem::path& link, std::filesystem::path& out) {
    filesRead.fetch_add(1, std::memory_order_relaxed);
    std::error_code ec;
    out = std::filesystem::read_symlink(link, ec);
    if (ec || out.empty()) {
        out.clear();
        return false;
    }
    return true;
}

// The value of one variable in a NUL-separated environment block.
bool findVariable(const std::string& block, std::string_view name, std::string& value) {
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t end = block.find('\0', pos);
        if (end == std::string::npos) end = block.size();
        std::string_view item(block.data() + pos, end - pos);
        if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=') {
            value.assign(item.substr(name.size() + 1));
            return true;
        }
        pos = end + 1;
    }
    return false;
}

// The Wine prefix a process works in: its WINEPREFIX, else its HOME's ".wine".
std::filesystem::path winePrefixOf(const std::filesystem::path& procDir) {
    std::string block;
    int err = 0;
    if (!readProcFile(procDir / "environ", block, 1 << 20, err)) return {};
    std::string value;
    if (findVariable(block, "WINEPREFIX", value) && !value.empty() && value.front() == '/')
        return std::filesystem::path(value);
    if (findVariable(block, "HOME", value) && !value.empty() && value.front() == '/')
        return std::filesystem::path(value) / ".wine";
    return {};
}

// The Linux path of a Windows image path, or empty when it cannot be told.
std::filesystem::path linuxPathOfImage(const std::string& argv0, const std::filesystem::path& prefix) {
    if (argv0.empty()) return {};
    if (argv0.front() == '/') return std::filesystem::path(argv0).lexically_normal();
    const bool drive = argv0.size() >= 3 &&
                       ((argv0[0] >= 'A' && argv0[0] <= 'Z') || (argv0[0] >= 'a' && argv0[0] <= 'z')) &&
                       argv0[1] == ':' && (argv0[2] == '\\' || argv0[2] == '/');
    if (!drive) return {};
    std::string rest = argv0.substr(3);
    for (char& c : rest)
        if (c == '\\') c = '/';
    const char letter = static_cast<char>(argv0[0] | 0x20);
    std::filesystem::path root;
    if (!prefix.empty()) {
        std::error_code ec;
        root = std::filesystem::canonical(prefix / "dosdevices" / std::string{letter, ':'}, ec);
        if (ec) root.clear();
    }
    if (root.empty() && letter == 'z') root = "/";  // Wine's default mapping of Z:
    if (root.empty()) return {};
    // Wine finds "C:\Games\gta v\GTA5.EXE" whatever the letter case on disk and
    // through any link on the way; the path compared with a game folder is
    // the real one the file lies at.
    ResolveOptions options;
    options.refuseLinks = false;
    options.pathRules.windowsNameRules = false;
    std::filesystem::path found = (root / rest).lexically_normal();
    const Resolution resolved = resolvePath(root, rest, options);
    if (resolved.ok()) found = resolved.path;
    std::error_code ec;
    std::filesystem::path real = std::filesystem::weakly_canonical(found, ec);
    return ec || real.empty() ? found : real;
}

}  // namespace

bool isWindowsProgramName(std::string_view name) {
    return name.size() > 4 && asciiEndsWithFolded(name, ".exe");
}

ProcessEntry describeProcess(std::uint32_t pid, const ProcessFacts& facts) {
    ProcessEntry entry;
    entry.pid = pid;
    const std::string image = lastComponent(facts.argv0);
    const bool windowsImage =
        isWindowsProgramName(image) && !(facts.exeKnown && facts.exe.filename().string() == image);
    if (windowsImage) {
        entry.name = image;
        entry.path = linuxPathOfImage(facts.argv0, facts.winePrefix);
        entry.pathKnown = !entry.path.empty();
        return entry;
    }
    if (facts.exeKnown) {
        entry.name = facts.exe.filename().string();
        entry.path = facts.exe;
        entry.pathKnown = true;
    } else if (!image.empty()) {
        entry.name = image;
    } else {
        entry.name = facts.comm;
    }
    return entry;
}

std::uint64_t processFilesRead() { return filesRead.load(std::memory_order_relaxed); }

namespace {

// Reads what /proc says of one process; false when it ended meanwhile (or is
// not a process). `comm` is used as the short name when it is given.
bool readProcess(const std::filesystem::path& procDir, std::uint32_t pid, const std::string* comm,
                 ProcessEntry& entry) {
    ProcessFacts facts;
    int err = 0;
    std::string cmdline;
    const bool haveCmdline = readProcFile(procDir / "cmdline", cmdline, 65536, err);
    bool haveComm = comm != nullptr;
    if (comm) {
        facts.comm = *comm;
    } else {
        haveComm = readProcFile(procDir / "comm", facts.comm, 256, err);
        while (!facts.comm.empty() && facts.comm.back() == '\n') facts.comm.pop_back();
    }
    if (!haveCmdline && !haveComm) return false;
    facts.argv0 = cmdline.substr(0, cmdline.find('\0'));
    facts.exeKnown = readLink(procDir / "exe", facts.exe);
    const std::string image = lastComponent(facts.argv0);
    if (isWindowsProgramName(image) && !(facts.exeKnown && facts.exe.filename().string() == image))
        facts.winePrefix = winePrefixOf(procDir);
    entry = describeProcess(pid, facts);
    return true;
}

}  // namespace

bool listProcesses(std::vector<ProcessEntry>& out, std::error_code& ec, const std::filesystem::path& procRoot,
                   ProcessCache* cache) {
    out.clear();
    ec.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
    if (!dir) {
        ec = lastError();
        return false;
    }
    std::vector<ProcessEntry> found;
    std::unordered_map<std::uint32_t, ProcessCache::Kept> kept;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(dir.get());
        if (!item) {
            if (errno != 0) {
                ec = lastError();
                return false;
            }
            break;
        }
        const std::string_view name(item->d_name);
        if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        const unsigned long long number = std::stoull(std::string(name));
        if (number == 0 || number > 0xFFFFFFFFull) continue;
        const auto pid = static_cast<std::uint32_t>(number);
        const std::filesystem::path procDir = procRoot / std::string(name);

        ProcessEntry entry;
        if (cache) {
            // The same process as before (number, start time and short name)
            // keeps its image; anything else is read afresh.
            std::string stat;
            std::string comm;
            std::uint64_t start = 0;
            int err = 0;
            if (readProcFile(procDir / "stat", stat, 4096, err) && parseStat(stat, comm, start)) {
                const auto it = cache->byPid.find(pid);
                if (it != cache->byPid.end() && it->second.startTime == start && it->second.comm == comm) {
                    entry = it->second.entry;
                } else if (!readProcess(procDir, pid, &comm, entry)) {
                    continue;
                }
                // A Windows program under Wine sets its short name and its
                // command line one after the other: caught between the two
                // (a short name that may be a Windows program's, not the
                // start of the image's name), it is read again next time.
                const bool inDoubt = entry.name.compare(0, comm.size(), comm) != 0 &&
                                     (isWindowsProgramName(comm) || comm.size() >= kShortNameLimit);
                if (!inDoubt) kept[pid] = ProcessCache::Kept{start, comm, entry};
                found.push_back(std::move(entry));
                continue;
            }
        }
        if (!readProcess(procDir, pid, nullptr, entry)) continue;
        found.push_back(std::move(entry));
    }
    if (cache) cache->byPid = std::move(kept);
    out = std::move(found);
    return true;
}

std::filesystem::path currentProgramPath() {
    for (std::size_t size = 512; size <= 65536; size *= 2) {
        std::string buffer(size, '\0');
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n <= 0) return {};
        if (static_cast<std::size_t>(n) < size) {
            buffer.resize(static_cast<std::size_t>(n));
            return std::filesystem::path(buffer);
        }
    }
    return {};
}

}  // namespace platform
