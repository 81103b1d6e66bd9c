# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the posix
# threads variant, g++-mingw-w64-x86-64-posix).
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DVINTREL_WINDEPS=<folder printed by scripts/setup-windows-deps.sh>
#
# VINTREL_WINDEPS is the prefix the static Windows libraries were installed in
# (scripts/setup-windows-deps.sh builds it, and builds those libraries with
# this same file). Executables link everything static, libgcc, libstdc++ and
# winpthread included, so that they run under Wine or on Windows from any folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VINTREL_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VINTREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VINTREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VINTREL_MINGW_TRIPLE}-windres)

# Test programs and try_compile see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VINTREL_WINDEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${VINTREL_MINGW_TRIPLE})
if(VINTREL_WINDEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${VINTREL_WINDEPS})
  list(PREPEND CMAKE_PREFIX_PATH ${VINTREL_WINDEPS})
endif()
# Build tools come from the host; headers, libraries and packages only from
# the Windows prefixes, never from the host's /usr.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# MinGW's zlib comes as libz.a and libz.dll.a: take the static one.
set(ZLIB_USE_STATIC_LIBS ON)

# Everything static: no DLL beside the executables but the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
