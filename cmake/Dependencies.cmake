# Windows (cmake/mingw-w64.cmake): the static libraries that
# scripts/setup-windows-deps.sh cross-built from Debian's sources into
# VINTREL_WINDEPS, MinGW's zlib, and the system's own DLLs (CNG, WinHTTP,
# WinVerifyTrust, msi.dll in place of OpenSSL, libcurl and libmsi). The
# window toolkit (wxMSW, the same build's core library) only with
# VINTREL_WINDOWS_GUI.
if(WIN32)
  set(VINTREL_WINDEPS "" CACHE PATH "Prefix of the Windows libraries (printed by scripts/setup-windows-deps.sh)")
  if(NOT VINTREL_WINDEPS OR NOT EXISTS "${VINTREL_WINDEPS}/.complete")
    message(FATAL_ERROR "Set VINTREL_WINDEPS to the folder scripts/setup-windows-deps.sh prints")
  endif()
  find_package(Threads REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  add_library(vintrel_windeps INTERFACE)
  target_include_directories(vintrel_windeps SYSTEM INTERFACE ${VINTREL_WINDEPS}/include ${VINTREL_WINDEPS}/include/libxml2)
  # The libraries are static: no dllimport in their headers.
  target_compile_definitions(vintrel_windeps INTERFACE LIBARCHIVE_STATIC ZIP_STATIC LIBXML_STATIC PCRE2_STATIC LZMA_API_STATIC)
  foreach(_lib archive zip xml2 pcre2-8 lzma bz2)
    target_link_libraries(vintrel_windeps INTERFACE ${VINTREL_WINDEPS}/lib/lib${_lib}.a)
  endforeach()
  target_link_libraries(vintrel_windeps INTERFACE ZLIB::ZLIB
    bcrypt crypt32 winhttp wintrust msi taskschd ole32 oleaut32 uuid shell32 shlwapi advapi32 userenv ws2_32 rstrtmgr ntdll)

  # vintrel_wx_target(<target> <wx libraries>): an interface target with what
  # wx-config says those libraries need.
  function(vintrel_wx_target target libraries)
    execute_process(COMMAND sh ${VINTREL_WINDEPS}/bin/wx-config --prefix=${VINTREL_WINDEPS} --static --cxxflags ${libraries}
      OUTPUT_VARIABLE _wx_cxxflags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND sh ${VINTREL_WINDEPS}/bin/wx-config --prefix=${VINTREL_WINDEPS} --static --libs ${libraries}
      OUTPUT_VARIABLE _wx_libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(_wx_cxxflags UNIX_COMMAND "${_wx_cxxflags}")
    separate_arguments(_wx_libs UNIX_COMMAND "${_wx_libs}")
    add_library(${target} INTERFACE)
    foreach(_flag IN LISTS _wx_cxxflags)
      if(_flag MATCHES "^-I(.*)")
        target_include_directories(${target} SYSTEM INTERFACE ${CMAKE_MATCH_1})
      elseif(_flag STREQUAL "-DwxUSE_GUI=0" AND VINTREL_WINDOWS_GUI)
        # The base library of a wxMSW build: the engines' "base only" would
        # reach the window's files too (they link the engines) and hide
        # every window class from them.
      elseif(_flag MATCHES "^-D(.*)")
        target_compile_definitions(${target} INTERFACE ${CMAKE_MATCH_1})
      else()
        target_compile_options(${target} INTERFACE ${_flag})
      endif()
    endforeach()
    target_link_libraries(${target} INTERFACE ${_wx_libs})
  endfunction()
  # wx base: strings, translations, configuration files.
  vintrel_wx_target(vintrel_wxbase base)
  add_library(vintrel::wxbase ALIAS vintrel_wxbase)
  # wx core (wxMSW) for the GUI layers; its resource compiler flags for the
  # program's resources (manifest, icon).
  if(VINTREL_WINDOWS_GUI)
    if(NOT EXISTS ${VINTREL_WINDEPS}/lib/wx/include/${VINTREL_MINGW_TRIPLE}-msw-unicode-static-3.2/wx/setup.h)
      message(FATAL_ERROR "${VINTREL_WINDEPS} has no wxMSW: use the folder scripts/setup-windows-gui-deps.sh prints")
    endif()
    vintrel_wx_target(vintrel_wxgui "core,base")
    add_library(vintrel::wxgui ALIAS vintrel_wxgui)
    execute_process(COMMAND sh ${VINTREL_WINDEPS}/bin/wx-config --prefix=${VINTREL_WINDEPS} --static --rescomp
      OUTPUT_VARIABLE VINTREL_WX_RCFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endif()

  set(VINTREL_CORE_LIBRARIES vintrel::wxbase vintrel_windeps nlohmann_json::nlohmann_json Threads::Threads)
  return()
endif()

# Every library comes from Debian's packages (see scripts/setup-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
# Windows Installer package properties (the update's package check).
pkg_check_modules(LIBMSI REQUIRED IMPORTED_TARGET libmsi-1.0)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

# wx base (and xml) for the engines: strings, translations, xml documents.
find_package(wxWidgets 3.2 REQUIRED COMPONENTS base xml)
add_library(vintrel_wxbase INTERFACE)
target_include_directories(vintrel_wxbase SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(vintrel_wxbase INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(vintrel_wxbase INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(vintrel_wxbase INTERFACE ${wxWidgets_LIBRARIES})
add_library(vintrel::wxbase ALIAS vintrel_wxbase)

# wx core and GTK for the GUI layers (toolkit, shell, views, self-test).
find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base xml)
add_library(vintrel_wxgui INTERFACE)
target_include_directories(vintrel_wxgui SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(vintrel_wxgui INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(vintrel_wxgui INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(vintrel_wxgui INTERFACE ${wxWidgets_LIBRARIES})
add_library(vintrel::wxgui ALIAS vintrel_wxgui)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

# What the engines link (vintrel_core).
set(VINTREL_CORE_LIBRARIES
  vintrel::wxbase OpenSSL::Crypto OpenSSL::SSL nlohmann_json::nlohmann_json
  PkgConfig::LIBARCHIVE PkgConfig::LIBZIP PkgConfig::LIBCURL PkgConfig::LIBMSI PkgConfig::LIBXML2 ZLIB::ZLIB Threads::Threads
  PkgConfig::PCRE2)
