# Cross-builds fwdesc for 64-bit Windows with MinGW-w64 (Debian:
# g++-mingw-w64-x86-64-posix) and runs the tests under wine64.
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=windows/toolchain-x86_64-mingw.cmake
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(FWDESC_MINGW_PREFIX x86_64-w64-mingw32)
# The 64-bit loader itself: Debian's wine command prefers the 32-bit one.
find_program(FWDESC_WINE NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
