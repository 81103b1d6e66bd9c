#pragma once
// Whether this session can show a window: on Linux an X11 or Wayland display
// is named in the environment; on Windows the process runs on the interactive
// window station (a service or a task run without a logged-on user does not).
namespace platform {

bool hasWindowSystem();

}  // namespace platform
