// Child processes of a test on Windows: CreateProcessW with a command line
// quoted from the argument vector, the standard handles inherited, waited for
// with WaitForSingleObject and ended with TerminateProcess.
//
// A child that runs this code as well (a copy of the test binary) is ended by
// asking it to end itself: it terminates itself from a thread that waits for
// that request, which is as abrupt as a termination from outside. Under Wine a
// termination from outside is not: the process counts as ended, and the wait
// for it returns, while its threads still run for a moment and can still write
// to the files they have open (about one kill in twelve on a loaded machine
// wrote once more after the wait had returned). The next step of a walk would
// then look at files that are still changing. A process that terminates itself
// is gone, threads and all, when the wait returns. A child that does not
// listen, or no longer does, is terminated from outside as before.
#include "platform/win32/win32.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/testing_process.h"

namespace platform {

using namespace win32;

namespace {

// The exit code TerminateProcess gives a child ended from outside.
constexpr UINT kKilledCode = 137;

HANDLE processOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Set for a started child: it listens for the request to end itself.
constexpr const wchar_t* kListenVariable = L"VINTREL_TEST_CHILD_ENDS_ITSELF";

// How long a child asked to end itself may take before it is terminated from
// outside (one whose termination of itself got stuck in Wine's system layer).
constexpr DWORD kEndItselfMilliseconds = 10000;

// The request to end itself (an event), and a mutex that the listening thread
// owns while it listens: it is abandoned once that thread is gone.
std::wstring endRequestName(DWORD pid) { return L"Local\\vintrel-test-end-" + std::to_wstring(pid); }
std::wstring listenerName(DWORD pid) { return L"Local\\vintrel-test-listener-" + std::to_wstring(pid); }

DWORD WINAPI listenForTheEnd(void*) {
    const DWORD self = ::GetCurrentProcessId();
    const HANDLE request = ::CreateEventW(nullptr, TRUE, FALSE, endRequestName(self).c_str());
    if (!request) return 0;
    const HANDLE listening = ::CreateMutexW(nullptr, TRUE, listenerName(self).c_str());
    if (!listening) return 0;
    ::WaitForSingleObject(request, INFINITE);
    endProcessNow(static_cast<int>(kKilledCode));
}

// In a started child, before main: the listening thread (its own children
// start their own).
[[maybe_unused]] const bool kListening = [] {
    if (::GetEnvironmentVariableW(kListenVariable, nullptr, 0) == 0) return false;
    ::SetEnvironmentVariableW(kListenVariable, nullptr);
    const HANDLE thread = ::CreateThread(nullptr, 64 * 1024, listenForTheEnd, nullptr, 0, nullptr);
    if (!thread) return false;
    ::CloseHandle(thread);
    return true;
}();

// Asks the child `pid` to end itself and waits for its end; false when it
// does not listen (it never did, has not begun yet, or is ending already) or
// did not end in time.
bool askToEnd(HANDLE process, DWORD pid) {
    Handle listening(::OpenMutexW(SYNCHRONIZE, FALSE, listenerName(pid).c_str()));
    Handle request(::OpenEventW(EVENT_MODIFY_STATE, FALSE, endRequestName(pid).c_str()));
    if (!listening.get() || !request.get()) return false;
    const DWORD held = ::WaitForSingleObject(listening.get(), 0);
    if (held == WAIT_OBJECT_0 || held == WAIT_ABANDONED) {
        ::ReleaseMutex(listening.get());
        return false;
    }
    if (held != WAIT_TIMEOUT || !::SetEvent(request.get())) return false;
    return ::WaitForSingleObject(process, kEndItselfMilliseconds) == WAIT_OBJECT_0;
}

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
    variables.push_back(std::make_unique<ScopedVariable>(narrow(kListenVariable), "1"));
    std::wstring line = commandLineOf(argv);
    const std::wstring application = systemPath(program);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &info)) {
        // Many of the system's codes have no errno of their own (they read as
        // EIO): the code itself goes to the test's output.
        const DWORD code = ::GetLastError();
        std::fprintf(stderr, "CreateProcessW failed with system error %lu\n", static_cast<unsigned long>(code));
        return errnoFromWin(code);
    }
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
    if (!askToEnd(process, id_)) {
        ::TerminateProcess(process, kKilledCode);
        ::WaitForSingleObject(process, INFINITE);
    }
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
