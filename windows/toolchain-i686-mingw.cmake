# Cross-builds fwdesc for 32-bit Windows with MinGW-w64 (Debian:
# g++-mingw-w64-i686-posix) and runs the tests under wine.
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=windows/toolchain-i686-mingw.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(FWDESC_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${FWDESC_MINGW_PREFIX}-g++-posix ${FWDESC_MINGW_PREFIX}-g++ REQUIRED)
# GoogleTest's sources enable C as well.
find_program(CMAKE_C_COMPILER NAMES ${FWDESC_MINGW_PREFIX}-gcc-posix ${FWDESC_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${FWDESC_MINGW_PREFIX}-windres)
find_program(CMAKE_OBJDUMP NAMES ${FWDESC_MINGW_PREFIX}-objdump)
set(CMAKE_FIND_ROOT_PATH /usr/${FWDESC_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(FWDESC_WINE NAMES wine)
if(FWDESC_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FWDESC_WINE})
endif()
