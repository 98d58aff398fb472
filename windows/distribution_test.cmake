# Unpacks the Windows distribution as a user would (unzip) and builds and
# runs, for each architecture, a host against nothing but what it holds:
# MinGW g++ through its CMake package, and clang for the MSVC ABI with
# lld-link and fwdesc.lib; each under wine, on images of every kind and
# status, must give the Linux build's status and record for each
# (windows/hosts/host_test.cmake); and a host that loads the DLL of the
# other architecture must say so.
#   cmake -DZIP=<fwdesc-VERSION-windows.zip> -DCASES=<a cross build's hosts/cases>
#         -DWORK=<dir> -DSOURCE=<project> -DGENERATOR=... -DUNZIP=...
#         -DWINE_X86=... -DWINEPREFIX_X86=... -DWINE_X64=... -DWINEPREFIX_X64=...
#         -DCLANG=... -DLLD_LINK=... -DLLVM_DLLTOOL=... -P distribution_test.cmake
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/script_helpers.cmake)
require(ZIP CASES WORK SOURCE GENERATOR UNZIP WINE_X86 WINEPREFIX_X86 WINE_X64 WINEPREFIX_X64
        CLANG LLD_LINK LLVM_DLLTOOL)
set(RUN_TIMEOUT 600)
set(RUN_SHOWS_OUTPUT ON)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/unpacked)
run(${UNZIP} -q ${ZIP} -d ${WORK}/unpacked)
get_filename_component(name ${ZIP} NAME_WLE)
set(root ${WORK}/unpacked/${name})
foreach(file README.txt include/fwdesc.h cmake/fwdescConfig.cmake cmake/fwdescConfigVersion.cmake)
  if(NOT EXISTS ${root}/${file})
    message(FATAL_ERROR "${name}.zip has no ${file}")
  endif()
endforeach()
file(COPY ${CASES} DESTINATION ${WORK})

foreach(arch x86 x64)
  string(TOUPPER ${arch} ARCH)
  set(ENV{WINEPREFIX} ${WINEPREFIX_${ARCH}})
  set(ENV{WINEARCH})
  set(common -DHOSTS=${WORK} -DSOURCE=${SOURCE} -DGENERATOR=${GENERATOR} -DWINE=${WINE_${ARCH}}
      -DARCH=${arch} -DPREFIX=${root} -DBIN=${arch} -DLIB=${arch} -DPACKAGE=cmake)
  run(${CMAKE_COMMAND} ${common} -DSTEP=mingw -P ${SOURCE}/windows/hosts/host_test.cmake)
  run(${CMAKE_COMMAND} ${common} -DSTEP=msvc -DVARIANT=cdecl -DCLANG=${CLANG} -DLLD_LINK=${LLD_LINK}
      -DLLVM_DLLTOOL=${LLVM_DLLTOOL} -P ${SOURCE}/windows/hosts/host_test.cmake)
  set(other x64)
  if(arch STREQUAL "x64")
    set(other x86)
  endif()
  run(${CMAKE_COMMAND} ${common} -DSTEP=msvc -DVARIANT=loading -DBIN=${other} -DOTHER_ARCHITECTURE=ON
      -DCLANG=${CLANG} -DLLD_LINK=${LLD_LINK} -DLLVM_DLLTOOL=${LLVM_DLLTOOL}
      -P ${SOURCE}/windows/hosts/host_test.cmake)
endforeach()
message(STATUS "a host of each architecture runs against ${name}.zip")
