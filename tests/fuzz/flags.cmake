# Compile flags for the fuzz build, included by the top-level CMakeLists.txt before any library
# is defined, so the real libraries are built instrumented and sanitized as well as the targets.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "OSTRAND_FUZZ needs clang (libFuzzer); use the fuzz preset")
endif()

# libstdc++ 12's <expected> checks __cpp_concepts >= 202002L, which clang 16 implements but
# still announces as an older value; raising the macro is the whole work-around.
add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
