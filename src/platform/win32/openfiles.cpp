// Whether a file is open elsewhere, on Windows. The Restart Manager names the
// processes that use a file, this one included; where it names this process
// only, this process's other handles decide. Where it does not see even this
// process's handle (no Restart Manager service, or one that lists nothing),
// the system's handle table is searched instead: every handle of this process
// and of the processes whose handles this user may duplicate.
#include "platform/win32/win32.h"

#include <restartmanager.h>

#include <algorithm>
#include <map>
#include <vector>

#include "platform/openfiles.h"

namespace platform {

using namespace win32;

namespace {

struct FileKey {
    DWORD volume = 0;
    std::uint64_t index = 0;
};

bool keyOf(HANDLE h, FileKey& out) {
    if (::GetFileType(h) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!fileInformation(h, &info)) return false;
    out.volume = info.dwVolumeSerialNumber;
    out.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

enum class ManagerAnswer { others, onlyThisProcess, unseen };

// The processes the Restart Manager finds using the file at `name`.
ManagerAnswer askRestartManager(const std::wstring& name) {
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (::RmStartSession(&session, 0, key) != ERROR_SUCCESS) return ManagerAnswer::unseen;
    ManagerAnswer answer = ManagerAnswer::unseen;
    LPCWSTR files[] = {name.c_str()};
    if (::RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
        std::vector<RM_PROCESS_INFO> list;
        UINT needed = 0;
        DWORD rc = ERROR_MORE_DATA;
        for (int attempt = 0; attempt < 4 && rc == ERROR_MORE_DATA; ++attempt) {
            list.resize(needed);
            UINT count = static_cast<UINT>(list.size());
            DWORD reasons = 0;
            rc = ::RmGetList(session, &needed, &count, list.empty() ? nullptr : list.data(), &reasons);
            if (rc == ERROR_SUCCESS) list.resize(count);
        }
        if (rc == ERROR_SUCCESS) {
            const DWORD self = ::GetCurrentProcessId();
            bool seesSelf = false, others = false;
            for (const RM_PROCESS_INFO& p : list) {
                if (p.Process.dwProcessId == self) seesSelf = true;
                else others = true;
            }
            if (others) answer = ManagerAnswer::others;
            else if (seesSelf) answer = ManagerAnswer::onlyThisProcess;
        }
    }
    ::RmEndSession(session);
    return answer;
}

// The system's handle table (SystemExtendedHandleInformation).
struct HandleEntry {
    PVOID object;
    ULONG_PTR process;
    ULONG_PTR value;
    ULONG access;
    USHORT creatorBackTrace;
    USHORT typeIndex;
    ULONG attributes;
    ULONG reserved;
};
struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};
constexpr ULONG kExtendedHandleInformation = 64;
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

bool readHandleTable(std::vector<unsigned char>& buffer) {
    buffer.resize(1u << 20);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONG needed = 0;
        const NTSTATUS status =
            ::NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(kExtendedHandleInformation),
                                       buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status >= 0) return true;
        if (status != kInfoLengthMismatch) return false;
        buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + (1u << 16)));
    }
    return false;
}

// Whether a handle other than `own` of this process (or, with `everyone`, of
// any process whose handles this user may duplicate) is open on the file.
bool heldInHandleTable(HANDLE own, const FileKey& file, bool everyone) {
    std::vector<unsigned char> buffer;
    if (!readHandleTable(buffer)) return false;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    const std::size_t count =
        std::min<std::size_t>(table->count, (buffer.size() - offsetof(HandleTable, entries)) / sizeof(HandleEntry));
    const ULONG_PTR self = ::GetCurrentProcessId();
    // Only handles of the file type are worth a look: the type of our own.
    int fileType = -1;
    for (std::size_t i = 0; i < count; ++i) {
        const HandleEntry& e = table->entries[i];
        if (e.process == self && e.value == reinterpret_cast<ULONG_PTR>(own)) fileType = e.typeIndex;
    }
    std::map<ULONG_PTR, Handle> processes;
    for (std::size_t i = 0; i < count; ++i) {
        const HandleEntry& e = table->entries[i];
        if (fileType >= 0 && e.typeIndex != fileType) continue;
        FileKey key;
        if (e.process == self) {
            if (e.value == reinterpret_cast<ULONG_PTR>(own)) continue;
            if (keyOf(reinterpret_cast<HANDLE>(e.value), key) && key.volume == file.volume && key.index == file.index)
                return true;
            continue;
        }
        if (!everyone) continue;
        auto it = processes.find(e.process);
        if (it == processes.end())
            it = processes
                     .emplace(e.process, Handle(::OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(e.process))))
                     .first;
        if (!it->second) continue;
        HANDLE copy = nullptr;
        if (!::DuplicateHandle(it->second.get(), reinterpret_cast<HANDLE>(e.value), ::GetCurrentProcess(), &copy, 0,
                               FALSE, DUPLICATE_SAME_ACCESS))
            continue;
        const Handle owned(copy);
        if (keyOf(copy, key) && key.volume == file.volume && key.index == file.index) return true;
    }
    return false;
}

}  // namespace

bool openElsewhere(int fd, const FileStatus&) {
    const HANDLE h = handleOf(fd);
    FileKey file;
    if (h == INVALID_HANDLE_VALUE || !keyOf(h, file)) return false;
    std::filesystem::path path;
    ManagerAnswer answer = ManagerAnswer::unseen;
    if (finalPathOfHandle(h, path) == 0) answer = askRestartManager(systemPath(path));
    switch (answer) {
        case ManagerAnswer::others: return true;
        case ManagerAnswer::onlyThisProcess: return heldInHandleTable(h, file, false);
        case ManagerAnswer::unseen: break;
    }
    return heldInHandleTable(h, file, true);
}

}  // namespace platform
