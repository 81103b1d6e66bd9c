// The list of running processes on Windows: a Toolhelp snapshot gives each
// process's number and executable name, QueryFullProcessImageNameW its full
// image path where the process may be queried (not for protected or system
// processes: their path stays unknown, the name is still given). A snapshot
// that cannot be taken is a failure, never an empty "nothing runs".
#include "platform/win32/win32.h"

#include <tlhelp32.h>

#include <atomic>

#include "platform/processes.h"
#include "platform/winerror.h"

namespace platform {

using namespace win32;

namespace {

std::atomic<std::uint64_t> processesOpened{0};

bool endsWithExe(std::string_view text) {
    if (text.size() < 4) return false;
    text.remove_prefix(text.size() - 4);
    for (std::size_t i = 0; i < 4; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != ".exe"[i]) return false;
    }
    return true;
}

std::string lastComponent(std::string_view text) {
    const auto cut = text.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

bool imagePathOf(std::uint32_t pid, std::filesystem::path& out) {
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    ++processesOpened;
    if (!process) return false;
    std::wstring buffer(32768, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) return false;
    buffer.resize(size);
    out = fromSystemPath(buffer);
    return true;
}

}  // namespace

bool isWindowsProgramName(std::string_view name) { return name.size() > 4 && endsWithExe(name); }

ProcessEntry describeProcess(std::uint32_t pid, const ProcessFacts& facts) {
    ProcessEntry entry;
    entry.pid = pid;
    if (facts.exeKnown) {
        entry.name = utf8Path(facts.exe.filename());
        entry.path = facts.exe;
        entry.pathKnown = true;
    } else if (!facts.argv0.empty()) {
        entry.name = lastComponent(facts.argv0);
    } else {
        entry.name = facts.comm;
    }
    return entry;
}

std::uint64_t processFilesRead() { return processesOpened.load(std::memory_order_relaxed); }

bool listProcesses(std::vector<ProcessEntry>& out, std::error_code& ec, const std::filesystem::path&,
                   ProcessCache* cache) {
    out.clear();
    ec.clear();
    Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        ec = lastWinError();
        return false;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot.get(), &entry)) {
        ec = lastWinError();
        return false;
    }
    ProcessCache::Kept kept;
    std::unordered_map<std::uint32_t, ProcessCache::Kept> seen;
    do {
        const std::uint32_t pid = entry.th32ProcessID;
        if (pid == 0) continue;  // the idle process
        const std::string name = narrow(entry.szExeFile);
        if (cache) {
            // The same number with the same executable name: the same process
            // as far as a listing can tell; its path is not asked again.
            auto it = cache->byPid.find(pid);
            if (it != cache->byPid.end() && it->second.comm == name) {
                out.push_back(it->second.entry);
                seen.emplace(pid, it->second);
                continue;
            }
        }
        ProcessEntry process;
        process.pid = pid;
        process.name = name;
        process.pathKnown = imagePathOf(pid, process.path);
        if (!process.pathKnown) process.path.clear();
        out.push_back(process);
        if (cache) {
            ProcessCache::Kept k;
            k.comm = name;
            k.entry = process;
            seen.emplace(pid, std::move(k));
        }
    } while (::Process32NextW(snapshot.get(), &entry));
    if (cache) cache->byPid = std::move(seen);
    return true;
}

std::filesystem::path currentProgramPath() {
    for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
        std::wstring buffer(size, L'\0');
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), size);
        if (n == 0) return {};
        if (n < size) {
            buffer.resize(n);
            return fromSystemPath(buffer);
        }
    }
    return {};
}

}  // namespace platform
