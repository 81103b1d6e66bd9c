// The record of GetFileInformationByHandle, made of the handle's own
// information and a volume serial kept per volume.
//
// GetFileInformationByHandle asks the volume for its serial number at every
// call. Under Wine (only there is the record made here) that question goes
// to the mount manager, a service process, and costs a good half
// millisecond where the rest of the record costs microseconds; the program
// asks it at every status and identity of a file. The serial is kept here per volume, named by the device the handle's
// object lies on (the volume's NT device, or Wine's drive), and asked again
// once it is a second old, so a volume that another one replaced under the
// same device name is never answered for long. A handle whose device cannot
// be told apart this way (a network share) is answered as before.
#include "platform/win32/win32.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace platform::win32 {

namespace {

constexpr auto kSerialKept = std::chrono::seconds(1);

struct KeptSerial {
    DWORD serial = 0;
    std::chrono::steady_clock::time_point asked;
};
std::mutex keptMutex;
std::map<std::wstring, KeptSerial> keptSerials;  // guarded by keptMutex

// The device part of the handle's object name: "\Device\HarddiskVolume3" of
// "\Device\HarddiskVolume3\Games\GTA5.exe", "\??\C:" under Wine. Empty when
// the name cannot be read or names a network redirector, whose volumes are
// its shares.
std::wstring deviceOf(HANDLE h) {
    alignas(8) unsigned char buffer[sizeof(UNICODE_STRING) + 1024 * sizeof(WCHAR)];
    ULONG length = 0;
    if (::NtQueryObject(h, static_cast<OBJECT_INFORMATION_CLASS>(1), buffer, sizeof buffer, &length) < 0)  // ObjectNameInformation
        return {};
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
    const std::wstring_view text(name->Buffer ? name->Buffer : L"", name->Length / sizeof(WCHAR));
    if (text.size() < 2 || text[0] != L'\\') return {};
    const std::size_t second = text.find(L'\\', 1);
    if (second == std::wstring_view::npos || second == 1) return {};
    const std::size_t end = std::min(text.find(L'\\', second + 1), text.size());
    std::wstring device(text.substr(0, end));
    if (device.size() <= second + 1) return {};
    const std::wstring_view kind = text.substr(0, second + 1);
    if (kind != L"\\Device\\" && kind != L"\\??\\") return {};
    for (const wchar_t* network : {L"\\Device\\Mup", L"\\Device\\LanmanRedirector", L"\\Device\\WebDavRedirector"})
        if (::_wcsicmp(device.c_str(), network) == 0) return {};
    return device;
}

bool serialOf(HANDLE h, DWORD& serial) {
    const std::wstring device = deviceOf(h);
    if (device.empty()) return false;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        const auto found = keptSerials.find(device);
        if (found != keptSerials.end() && now - found->second.asked < kSerialKept) {
            serial = found->second.serial;
            return true;
        }
    }
    DWORD asked = 0;
    if (!::GetVolumeInformationByHandleW(h, nullptr, 0, &asked, nullptr, nullptr, nullptr, 0)) return false;
    std::lock_guard<std::mutex> lock(keptMutex);
    keptSerials[device] = {asked, now};
    serial = asked;
    return true;
}

FILETIME fileTimeOf(const LARGE_INTEGER& value) {
    FILETIME out;
    out.dwLowDateTime = static_cast<DWORD>(value.QuadPart & 0xFFFFFFFF);
    out.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(value.QuadPart) >> 32);
    return out;
}

// Wine (and Proton) say so by an export of their ntdll; Windows itself
// answers the serial from the volume's own record, so there the system's
// call is made as it stands.
bool underWine() {
    static const bool wine = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

}  // namespace

bool fileInformation(HANDLE h, BY_HANDLE_FILE_INFORMATION* out) {
    if (!underWine()) return ::GetFileInformationByHandle(h, out) != FALSE;
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    LARGE_INTEGER index{};
    IO_STATUS_BLOCK io{};
    DWORD serial = 0;
    // Only a file on disk is named by its device: the name of a pipe's handle
    // can wait for a read another thread has pending.
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
        ::NtQueryInformationFile(h, &io, &index, sizeof index, static_cast<FILE_INFORMATION_CLASS>(6)) < 0 ||  // FileInternalInformation
        !serialOf(h, serial))
        return ::GetFileInformationByHandle(h, out) != FALSE;
    *out = BY_HANDLE_FILE_INFORMATION{};
    out->dwFileAttributes = basic.FileAttributes;
    out->ftCreationTime = fileTimeOf(basic.CreationTime);
    out->ftLastAccessTime = fileTimeOf(basic.LastAccessTime);
    out->ftLastWriteTime = fileTimeOf(basic.LastWriteTime);
    out->dwVolumeSerialNumber = serial;
    out->nFileSizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(standard.EndOfFile.QuadPart) >> 32);
    out->nFileSizeLow = static_cast<DWORD>(standard.EndOfFile.QuadPart & 0xFFFFFFFF);
    out->nNumberOfLinks = standard.NumberOfLinks;
    out->nFileIndexHigh = static_cast<DWORD>(static_cast<ULONGLONG>(index.QuadPart) >> 32);
    out->nFileIndexLow = static_cast<DWORD>(index.QuadPart & 0xFFFFFFFF);
    return true;
}

}  // namespace platform::win32
