// A window-subsystem program gets the standard handles its starter passed
// (a redirection to a file or pipe) and nothing else. AttachConsole joins the
// starter's console; the C runtime's streams are then opened on it anew, since
// they were set up at start-up without one.
#include "platform/win32/win32.h"

#include <cstdio>

#include "platform/console.h"

namespace platform {

namespace {

bool hasTarget(DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    return h && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void useStartingConsole() {
    const bool out = hasTarget(STD_OUTPUT_HANDLE), err = hasTarget(STD_ERROR_HANDLE);
    if (out && err) return;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (!out && std::freopen("CONOUT$", "w", stdout)) std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (!err && std::freopen("CONOUT$", "w", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace platform
