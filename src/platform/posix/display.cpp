/*
 * Reports a window system when DISPLAY or WAYLAND_DISPLAY is set and not empty.
 */
#include "platform/display.h"

#include <cstdlib>

namespace platform {

bool hasWindowSystem() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

}  // namespace platform
