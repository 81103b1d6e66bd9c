#pragma once
// A registry of a test's own. On Windows the registry that
// platform/registry.h reads and writes is the system's: while a ScopedRegistry
// lives, HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER of this process are empty
// keys of its own (RegOverridePredefKey), removed at the end, so that a test's
// values neither stay behind nor meet those of a test running beside it in
// another process. On Linux the registry stand-in is a file in the settings
// folder, which a test moves with ScopedEnv::userFoldersIn; there this does
// nothing. Programs started meanwhile see the system's registry.
#include <string>

namespace testsupport {

class ScopedRegistry {
public:
    ScopedRegistry();
    ~ScopedRegistry();
    ScopedRegistry(const ScopedRegistry&) = delete;
    ScopedRegistry& operator=(const ScopedRegistry&) = delete;

    // Whether the registry is the test's own (always on Linux).
    bool ready() const { return ready_; }

private:
    bool ready_ = false;
    void* machine_ = nullptr;
    void* user_ = nullptr;
    std::wstring path_;
};

}  // namespace testsupport
