# Test support of the Windows build. The fixtures of tests/fixtures are Linux programs (the
# loopback agent serves ostrand-hook.exe from the host), so the Windows suites get only GoogleTest
# and the include folders, and a child program for the process tests.
add_library(ostrand_testkit INTERFACE)
target_include_directories(ostrand_testkit INTERFACE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/native/src)
target_link_libraries(ostrand_testkit INTERFACE Threads::Threads GTest::gtest)

# Prints its arguments as JSON, for the command-line round trip. Beside the platform tests, which
# find it next to themselves.
add_executable(ostrand_argv_echo ${CMAKE_CURRENT_SOURCE_DIR}/windows/argv_echo.cpp)
set_target_properties(ostrand_argv_echo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/native)
target_link_libraries(ostrand_argv_echo PRIVATE shell32)
