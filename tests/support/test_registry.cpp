/*
 * Gives a test its own registry by making two keys under the current user's root and pointing this
 * process's HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER at them while the object lives. The keys are
 * made before the redirection and deleted after it is undone, because their paths are relative to
 * the real HKEY_CURRENT_USER. On other systems nothing is redirected and the object is ready at
 * once.
 */
#include "support/test_registry.h"

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#endif

namespace testsupport {

#ifdef _WIN32

namespace {

constexpr const wchar_t* kParent = L"Software\\Vintrel-test-registry";

HKEY makeKey(const std::wstring& path) {
    HKEY key = nullptr;
    return ::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                             nullptr, &key, nullptr) == ERROR_SUCCESS
               ? key
               : nullptr;
}

}  // namespace

ScopedRegistry::ScopedRegistry() {
    static std::atomic<int> counter{0};
    path_ = std::wstring(kParent) + L"\\" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());  // left by an earlier process of this id
    const HKEY machine = makeKey(path_ + L"\\machine");
    const HKEY user = makeKey(path_ + L"\\user");
    // Stored before the checks, so that the destructor closes whichever key was opened even when
    // the set-up stops halfway.
    machine_ = machine;
    user_ = user;
    if (!machine || !user) return;
    // If the second redirection fails the first is undone, so a process is never left with ready_
    // false and one root still redirected.
    if (::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine) != ERROR_SUCCESS) return;
    if (::RegOverridePredefKey(HKEY_CURRENT_USER, user) != ERROR_SUCCESS) {
        ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
        return;
    }
    ready_ = true;
}

ScopedRegistry::~ScopedRegistry() {
    if (ready_) {
        ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    }
    if (machine_) ::RegCloseKey(static_cast<HKEY>(machine_));
    if (user_) ::RegCloseKey(static_cast<HKEY>(user_));
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kParent);  // only once no other test has a registry there
}

#else

ScopedRegistry::ScopedRegistry() : ready_(true) {}
ScopedRegistry::~ScopedRegistry() = default;

#endif

}  // namespace testsupport
