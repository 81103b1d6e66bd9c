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
