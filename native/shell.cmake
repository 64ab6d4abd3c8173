# Our desktop application shell on GTK 3 + WebKitGTK 4.1, its unit tests, and the run tests
# under Xvfb (tests/shell/).
if(OSTRAND_GUI)
  pkg_check_modules(SHELL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 gio-2.0 libbrotlidec
    dbusmenu-glib-0.4)
  pkg_check_modules(SHELL_BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)

  set(shell_gtk_dir ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/gtk)
  file(GLOB shell_gtk_srcs CONFIGURE_DEPENDS ${shell_gtk_dir}/*.cpp)
  file(GLOB shell_unit_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/*_test.cpp)
  set(shell_gtk_unit_tests ${shell_gtk_srcs})
  list(FILTER shell_gtk_srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER shell_gtk_unit_tests INCLUDE REGEX "_test\\.cpp$")
  list(APPEND shell_gtk_unit_tests ${shell_unit_tests})

  add_library(ostrand_shell_gtk STATIC ${shell_gtk_srcs})
  target_include_directories(ostrand_shell_gtk PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(ostrand_shell_gtk PUBLIC ostrand_common ostrand_platform PkgConfig::SHELL_GTK)
  target_precompile_headers(ostrand_shell_gtk PRIVATE ${ostrand_pch_common} <gtk/gtk.h>)

  if(shell_gtk_unit_tests AND OSTRAND_UNIT_TESTS)
    add_executable(ostrand_shell_gtk_tests ${shell_gtk_unit_tests})
    target_link_libraries(ostrand_shell_gtk_tests PRIVATE ostrand_shell_gtk ostrand_testkit PkgConfig::SHELL_BROTLI_ENC
      GTest::gmock GTest::gtest_main)
    # GTK's flags define _REENTRANT, so the shared test header cannot be reused here.
    target_precompile_headers(ostrand_shell_gtk_tests PRIVATE ${ostrand_pch_common} <gtest/gtest.h> <gmock/gmock.h>)
    target_compile_options(ostrand_shell_gtk_tests PRIVATE ${ostrand_test_options})
    gtest_discover_tests(ostrand_shell_gtk_tests DISCOVERY_TIMEOUT 30
      PROPERTIES ENVIRONMENT "OSTRAND_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()

  # A small program on the real shell, driven by gtest cases that run it on a desktop of its own.
  set(shell_run_dir ${PROJECT_SOURCE_DIR}/tests/shell)
  if(EXISTS ${shell_run_dir}/shell_probe.cpp AND OSTRAND_UNIT_TESTS)
    add_executable(ostrand_shell_probe ${shell_run_dir}/shell_probe.cpp)
    target_link_libraries(ostrand_shell_probe PRIVATE ostrand_shell_gtk PkgConfig::SHELL_BROTLI_ENC)
    add_executable(ostrand_shell_run_tests ${shell_run_dir}/shell_run_test.cpp)
    target_link_libraries(ostrand_shell_run_tests PRIVATE ostrand_platform ostrand_testkit GTest::gtest_main)
    ostrand_use_pch(ostrand_shell_run_tests test)
    target_compile_definitions(ostrand_shell_run_tests PRIVATE
      OSTRAND_SHELL_PROBE="$<TARGET_FILE:ostrand_shell_probe>"
      OSTRAND_DESKTOP_SESSION="${PROJECT_SOURCE_DIR}/tests/fixtures/desktop_session.py")
    add_dependencies(ostrand_shell_run_tests ostrand_shell_probe)
    gtest_discover_tests(ostrand_shell_run_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60)
  endif()
endif()
