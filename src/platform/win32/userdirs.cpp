// Per-user folders on Windows. The program's folder is "vintrel" in the
// user's local application data (LOCALAPPDATA when it holds a path of 1 to
// 259 characters, else the known folder, else the temporary folder); data and
// settings live there, work folders in its "tmp" and lock files in its
// "locks". The user's home, local and roaming application data come from the
// known folders. Folders are made on demand; a folder that is a reparse point
// (a link or junction) is refused with 1920.
#include "platform/win32/win32.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/userdirs.h"
#include "platform/winerror.h"

namespace platform {

namespace win32 {

std::filesystem::path knownFolderPath(const GUID& id) {
    PWSTR raw = nullptr;
    std::filesystem::path out;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw)) && raw) out = raw;
    ::CoTaskMemFree(raw);
    return out;
}

std::string environmentText(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
    value.resize(got);
    return narrow(value);
}

}  // namespace win32

using namespace win32;

namespace {

std::filesystem::path localAppData() {
    const std::string env = environmentText(L"LOCALAPPDATA");
    if (!env.empty() && widen(env).size() < 260) return std::filesystem::path(widen(env));
    std::filesystem::path known = knownFolderPath(FOLDERID_LocalAppData);
    if (!known.empty()) return known;
    std::error_code ec;
    return std::filesystem::temp_directory_path(ec);
}

// Makes `folder` (and the folders on the way) and checks that the folder
// itself is a folder and no reparse point.
std::error_code ensureFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    FileStatus st;
    if (const int err = statPath(folder, st, Follow::no)) return ec ? winError(toWinError(ec)) : errorFromErrno(err);
    if (st.isLink()) return winError(kErrCantAccessFile);
    if (!st.isFolder()) return winError(kErrDirectory);
    return {};
}

std::error_code give(const std::filesystem::path& folder, std::filesystem::path& out) {
    if (auto ec = ensureFolder(folder)) return ec;
    out = folder;
    return {};
}

}  // namespace

std::filesystem::path homeFolderPath() {
    std::filesystem::path p = knownFolderPath(FOLDERID_Profile);
    if (p.empty()) p = std::filesystem::path(widen(environmentText(L"USERPROFILE")));
    return p;
}

std::filesystem::path dataHomePath() { return localAppData(); }

std::filesystem::path configHomePath() {
    std::filesystem::path p = knownFolderPath(FOLDERID_RoamingAppData);
    if (p.empty()) p = std::filesystem::path(widen(environmentText(L"APPDATA")));
    return p.empty() ? localAppData() : p;
}

std::filesystem::path dataFolderPath() { return localAppData() / "vintrel"; }
std::filesystem::path settingsFolderPath() { return dataFolderPath(); }
std::filesystem::path workRootPath() { return dataFolderPath() / "tmp"; }
std::filesystem::path lockFolderPath() { return dataFolderPath() / "locks"; }

std::error_code dataFolder(std::filesystem::path& out) { return give(dataFolderPath(), out); }
std::error_code settingsFolder(std::filesystem::path& out) { return give(settingsFolderPath(), out); }
std::error_code workRoot(std::filesystem::path& out) { return give(workRootPath(), out); }
std::error_code lockFolder(std::filesystem::path& out) { return give(lockFolderPath(), out); }

std::error_code lockFolderBelow(const std::filesystem::path& home, std::filesystem::path& out) {
    return give(home / "AppData" / "Local" / "vintrel" / "locks", out);
}

std::error_code workSubfolder(std::string_view name, std::filesystem::path& out) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos)
        return winError(kErrInvalidParameter);
    return give(workRootPath() / std::filesystem::path(widen(name)), out);
}

std::string currentUserName() {
    wchar_t name[257] = {};
    DWORD size = 257;
    if (::GetUserNameW(name, &size) && size > 0) return narrow(std::wstring_view(name, size - 1));
    return {};
}

std::string computerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (::GetComputerNameW(name, &size)) return narrow(std::wstring_view(name, size));
    return {};
}

}  // namespace platform
