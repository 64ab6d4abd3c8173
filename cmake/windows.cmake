# Third-party pieces of the Windows cross build, taken from Debian's packages without letting the
# host's include tree reach the cross compiler.

find_package(Threads REQUIRED)

# nlohmann-json is header-only: its folder alone is linked into the build tree and used from there.
set(OSTRAND_NLOHMANN_HOST_DIR /usr/include/nlohmann CACHE PATH "Debian's nlohmann-json headers")
if(NOT EXISTS ${OSTRAND_NLOHMANN_HOST_DIR}/json.hpp)
  message(FATAL_ERROR "nlohmann/json.hpp not found in ${OSTRAND_NLOHMANN_HOST_DIR} (package nlohmann-json3-dev)")
endif()
set(nlohmann_root ${PROJECT_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${nlohmann_root})
file(CREATE_LINK ${OSTRAND_NLOHMANN_HOST_DIR} ${nlohmann_root}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${nlohmann_root})

# GoogleTest compiled from Debian's source package with this toolchain, without our warning flags.
set(OSTRAND_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "Debian's googletest source package")
get_directory_property(saved_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${OSTRAND_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${saved_options}")
foreach(t IN ITEMS gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${t})
    add_library(GTest::${t} ALIAS ${t})
  endif()
endforeach()

# Test cases are listed when CTest runs (under Wine), not while building.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Files named *_linux.cpp build only for Linux and *_win32.cpp only for Windows.
set(OSTRAND_FOREIGN_PLATFORM_SOURCES "_linux(_test)?\\.cpp$")

# Removes the sources matching `regex` from a target made by ostrand_module and from its tests.
function(ostrand_drop_sources name regex)
  foreach(t IN ITEMS ${name} ${name}_tests)
    if(TARGET ${t})
      get_target_property(srcs ${t} SOURCES)
      list(FILTER srcs EXCLUDE REGEX "${regex}")
      set_target_properties(${t} PROPERTIES SOURCES "${srcs}")
    endif()
  endforeach()
endfunction()

# Windows 10 API level, wide-character API, and no min/max macros over std::min and std::max.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX)
