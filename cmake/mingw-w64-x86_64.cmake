# Cross build for Windows x86-64 with Debian's mingw-w64 (posix thread model, for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OSTRAND_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OSTRAND_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSTRAND_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${OSTRAND_MINGW_PREFIX}-windres)

# Only the toolchain's own tree is searched for headers and libraries: nothing built for the host
# can slip into a Windows program.
set(CMAKE_FIND_ROOT_PATH /usr/${OSTRAND_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Statically linked: the programs need no runtime DLL of the toolchain beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine on this machine.
find_program(OSTRAND_WINE NAMES wine64 wine)
if(OSTRAND_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTRAND_WINE})
endif()
