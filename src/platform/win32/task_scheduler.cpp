// Windows Task Scheduler 2.0 through its COM interfaces (ITaskService and
// the folders, tasks and definitions it hands out). Every operation
// initialises COM for the calling thread as a single-threaded apartment and
// undoes that when it returns, only when its own initialisation succeeded; a
// thread already in another mode is used as it is. Interface pointers are
// released before COM is uninitialised; nothing is kept between calls.
#include "platform/task_scheduler.h"

#include "platform/win32/win32.h"

#include <objbase.h>
#include <oleauto.h>
#include <taskschd.h>

#include <new>

namespace platform {
namespace {

class ComScope {
public:
    ComScope() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ~ComScope() {
        if (initialised_) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool initialised_;
};

// One interface pointer, released when it goes.
template <class T>
class Com {
public:
    Com() = default;
    ~Com() { reset(); }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    T** out() {
        reset();
        return &p_;
    }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// A BSTR of the caller's text; memory for it that cannot be had is thrown.
class Bstr {
public:
    explicit Bstr(const std::wstring& text) : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
        if (!b_) throw std::bad_alloc();
    }
    explicit Bstr(const std::string& utf8) : Bstr(win32::widen(utf8)) {}
    ~Bstr() { SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return b_; }

private:
    BSTR b_;
};

// A BSTR handed out by an interface, freed when it goes.
struct OwnedBstr {
    BSTR b = nullptr;
    ~OwnedBstr() { SysFreeString(b); }
};

VARIANT emptyVariant() {
    VARIANT v;
    VariantInit(&v);
    return v;
}

bool connectService(Com<ITaskService>& service) {
    if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                reinterpret_cast<void**>(service.out()))))
        return false;
    return SUCCEEDED(service->Connect(emptyVariant(), emptyVariant(), emptyVariant(), emptyVariant()));
}

// A local time of Task Scheduler as seconds since 1970 (UTC); 0 for none.
std::int64_t unixTimeOfLocal(DATE date) {
    if (date <= 0) return 0;
    SYSTEMTIME local{}, utc{};
    FILETIME ft{};
    if (!VariantTimeToSystemTime(date, &local) || !TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ||
        !SystemTimeToFileTime(&utc, &ft))
        return 0;
    const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const std::int64_t secs = static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
    return secs > 0 ? secs : 0;
}

class WindowsTaskScheduler final : public TaskScheduler {
public:
    bool connect() override {
        ComScope com;
        Com<ITaskService> service;
        return connectService(service);
    }

    TaskOutcome registerXml(const std::string& folder, const std::string& task, const std::string& xml) override {
        ComScope com;
        Com<ITaskService> service;
        if (!connectService(service)) return {TaskStep::unreachable, 0};
        Com<ITaskFolder> root;
        if (FAILED(service->GetFolder(Bstr(std::wstring(L"\\")), root.out()))) return {TaskStep::unreachable, 0};
        Com<ITaskFolder> target;
        if (FAILED(service->GetFolder(Bstr(folder), target.out())) &&
            FAILED(root->CreateFolder(Bstr(folder), emptyVariant(), target.out())))
            return {TaskStep::folderNotMade, 0};
        VARIANT sddl;
        VariantInit(&sddl);
        sddl.vt = VT_BSTR;
        sddl.bstrVal = SysAllocString(L"");
        if (!sddl.bstrVal) throw std::bad_alloc();
        Com<IRegisteredTask> registered;
        const HRESULT hr = target->RegisterTask(Bstr(task), Bstr(xml), TASK_CREATE_OR_UPDATE, emptyVariant(),
                                                emptyVariant(), TASK_LOGON_INTERACTIVE_TOKEN, sddl, registered.out());
        VariantClear(&sddl);
        if (FAILED(hr)) return {TaskStep::refused, static_cast<std::uint32_t>(hr)};
        return {};
    }

    TaskOutcome remove(const std::string& folder, const std::string& task) override {
        ComScope com;
        Com<ITaskService> service;
        if (!connectService(service)) return {TaskStep::unreachable, 0};
        Com<ITaskFolder> target;
        if (FAILED(service->GetFolder(Bstr(folder), target.out()))) return {};  // nothing to remove
        const HRESULT hr = target->DeleteTask(Bstr(task), 0);
        if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
            return {TaskStep::notRemoved, static_cast<std::uint32_t>(hr)};
        // The folder goes when no task is left in it, hidden ones counted.
        Com<IRegisteredTaskCollection> tasks;
        LONG count = -1;
        if (SUCCEEDED(target->GetTasks(TASK_ENUM_HIDDEN, tasks.out())) && SUCCEEDED(tasks->get_Count(&count)) &&
            count == 0) {
            Com<ITaskFolder> root;
            if (SUCCEEDED(service->GetFolder(Bstr(std::wstring(L"\\")), root.out()))) {
                target.reset();
                root->DeleteFolder(Bstr(folder), 0);
            }
        }
        return {};
    }

    TaskOutcome read(const std::string& folder, const std::string& task, TaskInfo& info) override {
        info = TaskInfo{};
        ComScope com;
        Com<ITaskService> service;
        if (!connectService(service)) return {TaskStep::unreachable, 0};
        Com<ITaskFolder> target;
        Com<IRegisteredTask> registered;
        if (FAILED(service->GetFolder(Bstr(folder), target.out())) ||
            FAILED(target->GetTask(Bstr(task), registered.out())))
            return {};
        info.exists = true;
        VARIANT_BOOL enabled = VARIANT_FALSE;
        if (SUCCEEDED(registered->get_Enabled(&enabled))) info.enabled = enabled != VARIANT_FALSE;
        Com<ITaskDefinition> definition;
        Com<IActionCollection> actions;
        Com<IAction> action;
        Com<IExecAction> exec;
        OwnedBstr path;
        if (SUCCEEDED(registered->get_Definition(definition.out())) && SUCCEEDED(definition->get_Actions(actions.out())) &&
            SUCCEEDED(actions->get_Item(1, action.out())) &&
            SUCCEEDED(action->QueryInterface(IID_IExecAction, reinterpret_cast<void**>(exec.out()))) &&
            SUCCEEDED(exec->get_Path(&path.b)) && path.b)
            info.command = win32::narrow(std::wstring_view(path.b, SysStringLen(path.b)));
        DATE date = 0;
        if (registered->get_NextRunTime(&date) == S_OK) info.nextRun = unixTimeOfLocal(date);
        date = 0;
        // A task that never ran answers with a success code of its own and a placeholder date.
        if (registered->get_LastRunTime(&date) == S_OK) info.lastRun = unixTimeOfLocal(date);
        LONG result = 0;
        if (registered->get_LastTaskResult(&result) == S_OK) info.lastResult = static_cast<std::uint32_t>(result);
        LONG missed = 0;
        if (SUCCEEDED(registered->get_NumberOfMissedRuns(&missed)) && missed > 0) info.missedRuns = missed;
        return {};
    }
};

}  // namespace

std::shared_ptr<TaskScheduler> systemTaskScheduler() { return std::make_shared<WindowsTaskScheduler>(); }

}  // namespace platform
