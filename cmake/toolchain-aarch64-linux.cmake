# Cross-builds fwdesc for Linux on arm64 with Debian's cross compiler
# (g++-aarch64-linux-gnu) and runs the tests under qemu-user
# (qemu-user-static), with the cross compiler's libraries as the guest's.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FWDESC_CROSS_PREFIX aarch64-linux-gnu)

find_program(CMAKE_CXX_COMPILER NAMES ${FWDESC_CROSS_PREFIX}-g++ REQUIRED)
# GoogleTest's sources enable C as well.
find_program(CMAKE_C_COMPILER NAMES ${FWDESC_CROSS_PREFIX}-gcc REQUIRED)
set(CMAKE_FIND_ROOT_PATH /usr/${FWDESC_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config would otherwise find this machine's own libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${FWDESC_CROSS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(FWDESC_QEMU NAMES qemu-aarch64-static qemu-aarch64)
if(FWDESC_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FWDESC_QEMU} -L /usr/${FWDESC_CROSS_PREFIX})
endif()
