#pragma once
// Which system this build is for, for the few texts and choices above this
// folder that name the system (its scheduler, its command shell).
namespace platform {

#ifdef _WIN32
inline constexpr bool kWindowsBuild = true;
#else
inline constexpr bool kWindowsBuild = false;
#endif

}  // namespace platform
