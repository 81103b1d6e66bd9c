// Starting a program on Windows: CreateProcessW with a command line quoted
// from the argument vector (never a shell line), the program looked up on the
// search path when it names no folder, the caller's environment changes
// applied to a copy of ours, no handle inherited. The process's handles are
// closed at once; Windows keeps no zombie.
#include "platform/win32/win32.h"

#include <shellapi.h>

#include <algorithm>
#include <map>

#include "platform/fileid.h"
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

namespace {

// Starts `program` with the argument vector as its command line, our
// environment and no handle but the standard ones. 0 or an errno value.
int startWithArguments(const std::filesystem::path& program, const std::vector<std::string>& argv,
                       const std::filesystem::path& workingFolder, PROCESS_INFORMATION& pi) {
    const std::wstring image = systemPath(program);
    std::wstring line = commandLineOf(argv);
    const std::wstring folder = workingFolder.empty() ? std::wstring() : systemPath(workingFolder);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!::CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &si, &pi))
        return lastErrno();
    return 0;
}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return argc > 0 && argv ? std::vector<std::string>(argv, argv + argc) : std::vector<std::string>{};
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(win32::narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

std::string programFileName(const std::string& name) { return name + ".exe"; }

int runInstead(const std::filesystem::path& program, char* const argv[]) {
    std::vector<std::string> args;
    for (char* const* a = argv; a && *a; ++a) args.emplace_back(*a);
    if (args.empty()) args.push_back(utf8Path(program));
    PROCESS_INFORMATION pi{};
    if (const int err = startWithArguments(program, args, {}, pi)) return err;
    ::CloseHandle(pi.hThread);
    // Windows cannot replace a process's image: this one waits and ends
    // with the program's exit code, as if it had been replaced.
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    ::ExitProcess(code);
}

std::string passedFileName(int fd) {
    // Windows programs open files by name: the file's own path now. The
    // descriptor stays open here, so the file cannot be removed or renamed
    // away while the program reads it.
    std::filesystem::path path;
    if (finalPathOfFd(fd, path)) return {};
    return utf8Path(path);
}

int startProgramPassingFile(const std::filesystem::path& program, const std::vector<std::string>& argv,
                            const std::filesystem::path& workingFolder, int passFd, int& pid) {
    pid = -1;
    if (handleOf(passFd) == INVALID_HANDLE_VALUE) return EBADF;
    PROCESS_INFORMATION pi{};
    if (const int err = startWithArguments(program, argv, workingFolder, pi)) return err;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    pid = static_cast<int>(pi.dwProcessId);
    return 0;
}

}  // namespace platform
