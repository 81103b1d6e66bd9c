// Child processes of a test on Windows: CreateProcessW with a command line
// quoted from the argument vector, the standard handles inherited, waited for
// with WaitForSingleObject and ended with TerminateProcess.
#include "platform/win32/win32.h"

#include <cerrno>
#include <memory>
#include <optional>

#include "platform/testing_process.h"

namespace platform {

using namespace win32;

namespace {

// The exit code TerminateProcess gives a child ended from outside.
constexpr UINT kKilledCode = 137;

HANDLE processOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Sets an environment variable for the time of one CreateProcessW and puts
// back the value it had.
class ScopedVariable {
public:
    ScopedVariable(const std::string& name, const std::string& value) : name_(widen(name)) {
        const DWORD size = ::GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
        if (size > 0) {
            std::wstring old(size, L'\0');
            const DWORD n = ::GetEnvironmentVariableW(name_.c_str(), old.data(), size);
            old.resize(n);
            old_ = std::move(old);
        }
        ::SetEnvironmentVariableW(name_.c_str(), widen(value).c_str());
    }
    ~ScopedVariable() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

}  // namespace

int ChildProcess::start(const std::filesystem::path& program, const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, std::string>>& environment) {
    if (started()) return EBUSY;
    if (argv.empty()) return EINVAL;
    std::vector<std::unique_ptr<ScopedVariable>> variables;
    for (const auto& [name, value] : environment) variables.push_back(std::make_unique<ScopedVariable>(name, value));
    std::wstring line = commandLineOf(argv);
    const std::wstring application = systemPath(program);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &info))
        return lastErrno();
    ::CloseHandle(info.hThread);
    handle_ = reinterpret_cast<std::intptr_t>(info.hProcess);
    id_ = info.dwProcessId;
    return 0;
}

bool ChildProcess::waitFor(int milliseconds, ChildOutcome& outcome) {
    if (!started()) return false;
    const HANDLE process = processOf(handle_);
    if (::WaitForSingleObject(process, milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds)) !=
        WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    outcome = ChildOutcome{};
    if (::GetExitCodeProcess(process, &code)) {
        outcome.exited = true;
        outcome.exitCode = static_cast<int>(code);
    }
    ::CloseHandle(process);
    handle_ = kNone;
    id_ = 0;
    return true;
}

ChildOutcome ChildProcess::kill() {
    ChildOutcome outcome;
    if (!started()) return outcome;
    const HANDLE process = processOf(handle_);
    ::TerminateProcess(process, kKilledCode);
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    if (::GetExitCodeProcess(process, &code) && code != kKilledCode) {
        outcome.exited = true;  // it had ended by itself before the termination
        outcome.exitCode = static_cast<int>(code);
    } else {
        outcome.killed = true;
    }
    ::CloseHandle(process);
    handle_ = kNone;
    id_ = 0;
    return outcome;
}

void endProcessNow(int code) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace platform
