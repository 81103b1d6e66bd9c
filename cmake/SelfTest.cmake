# The built-in test modes (src/selftest): wx core and GTK on top of the engines.
# Kept apart until the program's GUI targets exist; then it joins them.
find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base xml)
if(NOT TARGET PkgConfig::GTK3)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
endif()
file(GLOB VINTREL_SELFTEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/selftest/*.cpp)
add_library(vintrel_selftest STATIC ${VINTREL_SELFTEST_SOURCES})
target_include_directories(vintrel_selftest PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_include_directories(vintrel_selftest SYSTEM PUBLIC ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(vintrel_selftest PUBLIC ${wxWidgets_DEFINITIONS})
target_compile_options(vintrel_selftest PUBLIC ${wxWidgets_CXX_FLAGS})
target_link_libraries(vintrel_selftest PUBLIC vintrel_core ${wxWidgets_LIBRARIES} PkgConfig::GTK3)
