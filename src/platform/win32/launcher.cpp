// Starting a program on Windows: CreateProcessW with a command line quoted
// from the argument vector (never a shell line), the program looked up on the
// search path when it names no folder, the caller's environment changes
// applied to a copy of ours, no handle inherited. The process's handles are
// closed at once; Windows keeps no zombie.
#include "platform/win32/win32.h"

#include <algorithm>
#include <map>

#include "platform/launcher.h"
#include "platform/winerror.h"

namespace platform {

namespace win32 {

std::wstring commandLineOf(const std::vector<std::string>& argv) {
    std::wstring line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) line += L' ';
        const std::wstring arg = widen(argv[i]);
        if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            line += arg;
            continue;
        }
        line += L'"';
        std::size_t backslashes = 0;
        for (wchar_t c : arg) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
            else line.append(backslashes, L'\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

}  // namespace win32

using namespace win32;

namespace {

// Our environment with the caller's changes, as CreateProcessW takes it.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& changes) {
    struct Less {
        bool operator()(const std::wstring& a, const std::wstring& b) const {
            return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
        }
    };
    std::map<std::wstring, std::wstring, Less> vars;
    std::vector<std::wstring> drives;  // "=C:=C:\dir" entries, kept first
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
            const std::wstring entry = p;
            if (entry[0] == L'=') {
                drives.push_back(entry);
                continue;
            }
            const auto eq = entry.find(L'=');
            if (eq == std::wstring::npos) continue;
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : changes) vars[widen(name)] = widen(value);
    std::wstring out;
    for (const auto& d : drives) out += d + L'\0';
    for (const auto& [name, value] : vars) out += name + L'=' + value + L'\0';
    out += L'\0';
    return out;
}

bool findProgram(const std::string& name, std::wstring& out) {
    const std::wstring wide = widen(name);
    if (wide.find_first_of(L"/\\:") != std::wstring::npos) {
        out = systemPath(std::filesystem::path(wide));
        return ::GetFileAttributesW(out.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    std::wstring buffer(32768, L'\0');
    const DWORD n = ::SearchPathW(nullptr, wide.c_str(), L".exe", static_cast<DWORD>(buffer.size()), buffer.data(),
                                  nullptr);
    if (n == 0 || n >= buffer.size()) return false;
    buffer.resize(n);
    out = buffer;
    return true;
}

}  // namespace

std::error_code startProgram(const std::vector<std::string>& argv, const std::filesystem::path& workingFolder,
                             int& pid, const StartOptions& options) {
    pid = 0;
    if (argv.empty() || argv[0].empty()) return winError(kErrInvalidParameter);
    std::wstring program;
    if (!findProgram(argv[0], program)) return winError(kErrFileNotFound);
    std::wstring line = commandLineOf(argv);
    std::wstring env = environmentBlock(options.environment);
    const std::wstring folder = workingFolder.empty() ? std::wstring() : systemPath(workingFolder);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_DEFAULT_ERROR_MODE, env.data(),
                          folder.empty() ? nullptr : folder.c_str(), &si, &pi))
        return lastWinError();
    Handle process(pi.hProcess);
    ::CloseHandle(pi.hThread);
    pid = static_cast<int>(pi.dwProcessId);
    if (options.watchMilliseconds > 0 &&
        ::WaitForSingleObject(process.get(), static_cast<DWORD>(options.watchMilliseconds)) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (::GetExitCodeProcess(process.get(), &code) && code != 0) return winError(kErrGenFailure);
    }
    return {};
}

}  // namespace platform
