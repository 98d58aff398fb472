# Cross-builds fwdesc for 32-bit Windows with MinGW-w64 (Debian:
# g++-mingw-w64-i686-posix) and runs the tests under wine.
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=windows/toolchain-i686-mingw.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(FWDESC_MINGW_PREFIX i686-w64-mingw32)
# The 32-bit loader; the tests give it a 32-bit prefix (WINEARCH=win32).
find_program(FWDESC_WINE NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
