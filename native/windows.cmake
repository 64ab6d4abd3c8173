# The Windows build: the shared core, the Windows platform layer and ostrand-hook.exe. The tray's
# Windows program needs the WebView2 SDK, which is not available here, so neither its shell nor
# its logic is built.

ostrand_module(ostrand_common DIR ${src}/common
  DEPS nlohmann_json::nlohmann_json Threads::Threads)
# The URL parser needs libidn2 for non-ASCII host names, which Debian ships for Linux only; only
# the tray parses URLs, so the Windows core goes without it. The HTTP client's own tests drive raw
# POSIX sockets; on Windows the client is exercised end to end through ostrand-hook.exe.
ostrand_drop_sources(ostrand_common "/(url|url_test|http_test)\\.cpp$")
target_link_libraries(ostrand_common PUBLIC ws2_32)

ostrand_module(ostrand_platform DIR ${src}/platform EXTRA_DIRS ${src}/platform/win32
  DEPS ostrand_common)
target_link_libraries(ostrand_platform PUBLIC shell32 ole32 uuid)

# The hook's unit tests stand on POSIX pipes and forks; on Windows its behaviour is checked by the
# end-to-end tables, run from Linux against ostrand-hook.exe under Wine. So only the library.
file(GLOB hook_srcs CONFIGURE_DEPENDS ${src}/hook/*.cpp)
list(FILTER hook_srcs EXCLUDE REGEX "(_test|/main)\\.cpp$")
list(FILTER hook_srcs EXCLUDE REGEX "${OSTRAND_FOREIGN_PLATFORM_SOURCES}")
add_library(ostrand_hook STATIC ${hook_srcs})
target_link_libraries(ostrand_hook PUBLIC ostrand_common ostrand_platform)

# Every program file carries the same icon group, version record and manifest.
set(OSTRAND_RESOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/resources)
set(OSTRAND_ICON_FILE ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico)
configure_file(${OSTRAND_RESOURCE_DIR}/program.rc.in ${PROJECT_BINARY_DIR}/generated/program.rc @ONLY)
function(ostrand_program_resources target)
  target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/generated/program.rc)
  set_property(SOURCE ${PROJECT_BINARY_DIR}/generated/program.rc APPEND PROPERTY OBJECT_DEPENDS
    ${OSTRAND_ICON_FILE} ${OSTRAND_RESOURCE_DIR}/program.manifest)
endfunction()

add_executable(ostrand-hook ${src}/hook/main.cpp)
target_link_libraries(ostrand-hook PRIVATE ostrand_hook)
ostrand_program_resources(ostrand-hook)

# The process tests start this child and find it beside themselves.
if(TARGET ostrand_platform_tests)
  add_dependencies(ostrand_platform_tests ostrand_argv_echo)
endif()
