// The interactive window station ("WinSta0") is the only one whose desktops
// the user sees; its flags say so (WSF_VISIBLE). The environment's DISPLAY
// means nothing here.
#include "platform/win32/win32.h"

#include "platform/display.h"

namespace platform {

bool hasWindowSystem() {
    HWINSTA station = GetProcessWindowStation();
    if (!station) return false;
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof(flags), &needed)) return false;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace platform
