# The steps of the Windows host tests (windows/tests.cmake), one per run:
#   cmake -DSTEP=... -DHOSTS=<dir> ... -P host_test.cmake
# HOSTS holds prefix/ (the installed build), cases/ (the images and the
# Linux build's records) and one build directory per host.
#
# STEP=install   BUILD=<cross build>: installs it into HOSTS/prefix.
# STEP=cases     SOURCE=<project> GENERATOR=<cmake generator> LINUX_BUILD=<dir>:
#                builds the project for Linux in LINUX_BUILD, and writes the
#                cases with its library; its tool (LINUX_BUILD/tool/fwdesc) is
#                what the Windows tool is compared with.
# STEP=msvc      ARCH=x86|x64 VARIANT=cdecl|stdcall|plain|loading CLANG
#                LLD_LINK LLVM_DLLTOOL WINE: builds host.cpp with clang for
#                the MSVC ABI, links it with lld-link against nothing but
#                the installed fwdesc.lib (not for loading) and a kernel32
#                import library, and runs it on the cases.
#                With OTHER_ARCHITECTURE=ON (VARIANT=loading, BIN holding
#                the DLL of the other architecture), the host must fail
#                saying so.
# STEP=mingw     ARCH SOURCE GENERATOR WINE: builds windows/hosts with the
#                project's toolchain file through the installed CMake
#                package, and runs it on the cases.
# STEP=lines     ARCH MINGW_CXX CLANG_CL LLD_LINK LLVM_DLLTOOL WINE: builds
#                host.cpp with the command lines a user types, finding the
#                import library in LIB by name: MinGW g++ with -static and
#                without it (-L LIB -lfwdesc), and clang-cl with lld-link
#                (/LIBPATH:LIB fwdesc.lib); runs each on the cases.
# PREFIX=<dir> stands for HOSTS/prefix: a tree that holds include/, the
# DLL in BIN and the import library fwdesc.lib in LIB (default bin, lib),
# and the CMake package in PACKAGE (default lib/cmake/fwdesc).
# Each program run under wine stops after TIMEOUT seconds (default 120).
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/../script_helpers.cmake)
set(here ${CMAKE_CURRENT_LIST_DIR})
if(NOT PREFIX)
  set(PREFIX ${HOSTS}/prefix)
endif()
set(prefix ${PREFIX})
foreach(default BIN=bin LIB=lib PACKAGE=lib/cmake/fwdesc TIMEOUT=120)
  string(REPLACE "=" ";" default "${default}")
  list(GET default 0 var)
  if(NOT ${var})
    list(GET default 1 ${var})
  endif()
endforeach()
set(cases ${HOSTS}/cases)

# What differs by architecture: the toolchain, clang's target and the
# machine of the import libraries llvm-dlltool makes.
if(ARCH STREQUAL "x64")
  set(toolchain ${SOURCE}/windows/toolchain-x86_64-mingw.cmake)
  set(msvc_target x86_64-pc-windows-msvc)
  set(dlltool_machine i386:x86-64)
elseif(ARCH STREQUAL "x86" OR NOT ARCH)
  set(ARCH x86)
  set(toolchain ${SOURCE}/windows/toolchain-i686-mingw.cmake)
  set(msvc_target i686-pc-windows-msvc)
  set(dlltool_machine i386)
else()
  message(FATAL_ERROR "ARCH is x86 or x64, not '${ARCH}'")
endif()

# run_host(EXE [DIR...]): runs a host under wine in the cases directory,
# with the installed bin/ (fwdesc.dll) and each DIR on the DLL search path.
function(run_host exe)
  set(path)
  foreach(dir ${prefix}/${BIN} ${ARGN})
    string(REPLACE "/" "\\" dir "Z:${dir}")
    list(APPEND path "${dir}")
  endforeach()
  set(ENV{WINEPATH} "${path}")
  execute_process(COMMAND ${WINE} ${exe} WORKING_DIRECTORY ${cases} TIMEOUT ${TIMEOUT}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}")
  if(OTHER_ARCHITECTURE)
    # What the host says of a DLL it cannot load, and nothing else.
    set(said_x86 "fwdesc.dll is a 64-bit DLL; this host is 32-bit\n")
    set(said_x64 "fwdesc.dll is a 32-bit DLL; this host is 64-bit\n")
    if(NOT rc EQUAL 100 OR NOT out STREQUAL said_${ARCH})
      message(FATAL_ERROR "${exe} with the DLL of the other architecture exited with ${rc}, "
                          "saying '${out}', not '${said_${ARCH}}'\n${err}")
    endif()
  elseif(NOT rc EQUAL 0)
    message(FATAL_ERROR "${exe} exited with ${rc}\n${err}")
  endif()
endfunction()

# kernel32_library(OUT): the import library of kernel32's few functions
# that the host declares, in OUT/kernel32.lib: there is no SDK. x64 has
# one calling convention and no @N in its names.
function(kernel32_library out)
  set(kernel32_def ${here}/kernel32.def)
  if(ARCH STREQUAL "x64")
    file(READ ${kernel32_def} def)
    string(REGEX REPLACE "@[0-9]+" "" def "${def}")
    set(kernel32_def ${out}/kernel32.def)
    file(WRITE ${kernel32_def} "${def}")
  endif()
  run(${LLVM_DLLTOOL} -m ${dlltool_machine} -k -d ${kernel32_def} -l ${out}/kernel32.lib)
endfunction()

if(STEP STREQUAL "install")
  require(BUILD)
  file(REMOVE_RECURSE ${prefix})
  run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

elseif(STEP STREQUAL "cases")
  require(SOURCE GENERATOR LINUX_BUILD)
  set(linux ${LINUX_BUILD})
  # The x86 and x64 builds may share it: configured once, with the
  # generator of the first.
  set(generator -G ${GENERATOR})
  if(EXISTS ${linux}/CMakeCache.txt)
    set(generator)
  endif()
  run(${CMAKE_COMMAND} -S ${SOURCE} -B ${linux} ${generator} -DCMAKE_BUILD_TYPE=Release
      -DFWDESC_WERROR=ON -DFWDESC_BUILD_TESTS=OFF -DFWDESC_BUILD_TOOL=ON
      -DFWDESC_BUILD_EXAMPLES=OFF -DFWDESC_BUILD_BENCH=OFF -DFWDESC_BUILD_FUZZ=OFF)
  run(${CMAKE_COMMAND} --build ${linux} --target fwdesc_host_cases fwdesc_tool)
  file(REMOVE_RECURSE ${cases})
  file(MAKE_DIRECTORY ${cases})
  run(${linux}/fwdesc_host_cases ${cases})
  file(READ ${cases}/cases.txt list)
  message("${list}")

elseif(STEP STREQUAL "msvc")
  require(VARIANT CLANG LLD_LINK LLVM_DLLTOOL WINE)
  set(out ${HOSTS}/msvc-${ARCH}-${VARIANT})
  file(REMOVE_RECURSE ${out})
  file(MAKE_DIRECTORY ${out})
  kernel32_library(${out})
  # No C runtime: the host's own entry point; with -ffreestanding the
  # compiler makes no library calls of its own from loops, and a struct
  # copy or zeroing that needs memset or memcpy fails the link.
  set(flags --target=${msvc_target} -O2 -ffreestanding -fno-exceptions -fno-rtti
      -Wall -Wextra -Werror -DFWDESC_HOST_OWN_ENTRY -I${prefix}/include -I${here})
  set(libraries ${prefix}/${LIB}/fwdesc.lib)
  # What /Gz does on x86: every function without a convention of its own
  # is __stdcall, and would be decorated so. x64 has no other convention.
  set(stdcall_default)
  if(ARCH STREQUAL "x86")
    set(stdcall_default -Xclang -fdefault-calling-conv=stdcall)
  endif()
  # The default build imports through __declspec(dllimport) (the import
  # library's __imp_ pointer); the stdcall and plain ones call the
  # library's thunk.
  if(VARIANT STREQUAL "cdecl")
    list(APPEND flags -DFWDESC_DLL)
  elseif(VARIANT STREQUAL "stdcall")
    list(APPEND flags ${stdcall_default})
  elseif(VARIANT STREQUAL "plain")
  elseif(VARIANT STREQUAL "loading")
    list(APPEND flags -DFWDESC_HOST_LOADS_DLL ${stdcall_default})
    set(libraries)
  else()
    message(FATAL_ERROR "unknown VARIANT ${VARIANT}")
  endif()
  run(${CLANG} ${flags} -c ${here}/host.cpp -o ${out}/host.obj)
  run(${LLD_LINK} /nologo /nodefaultlib /entry:hostEntry /subsystem:console
      ${out}/host.obj ${libraries} ${out}/kernel32.lib /out:${out}/host.exe)
  run_host(${out}/host.exe)

elseif(STEP STREQUAL "mingw")
  require(SOURCE GENERATOR WINE)
  set(out ${HOSTS}/mingw-${ARCH})
  file(REMOVE_RECURSE ${out})
  # The compiler's runtime linked in, so the host needs no DLL of it.
  run(${CMAKE_COMMAND} -S ${here} -B ${out} -G ${GENERATOR}
      -DCMAKE_TOOLCHAIN_FILE=${toolchain}
      -Dfwdesc_DIR=${prefix}/${PACKAGE}
      "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror" -DCMAKE_EXE_LINKER_FLAGS=-static)
  run(${CMAKE_COMMAND} --build ${out})
  run_host(${out}/fwdesc_host.exe)

elseif(STEP STREQUAL "lines")
  require(MINGW_CXX CLANG_CL LLD_LINK LLVM_DLLTOOL WINE)
  set(lib ${prefix}/${LIB})
  # MinGW g++, with the compiler's runtime linked in and without: that
  # one needs its runtime DLLs, found beside the compiler's libraries.
  foreach(link static dynamic)
    set(out ${HOSTS}/line-mingw-${ARCH}-${link})
    file(REMOVE_RECURSE ${out})
    file(MAKE_DIRECTORY ${out})
    set(static)
    set(runtime)
    if(link STREQUAL "static")
      set(static -static)
    else()
      foreach(dll libstdc++-6.dll libwinpthread-1.dll)
        execute_process(COMMAND ${MINGW_CXX} -print-file-name=${dll} OUTPUT_VARIABLE found
                        OUTPUT_STRIP_TRAILING_WHITESPACE)
        get_filename_component(found ${found} DIRECTORY)
        get_filename_component(found ${found} REALPATH)
        list(APPEND runtime ${found})
      endforeach()
    endif()
    run(${MINGW_CXX} ${static} -Wall -Wextra -Werror -DFWDESC_DLL -I ${prefix}/include
        ${here}/host.cpp -L ${lib} -lfwdesc -o ${out}/host.exe)
    run_host(${out}/host.exe ${runtime})
  endforeach()
  # clang-cl as cl, and lld-link finding fwdesc.lib on its library path.
  # No C runtime and no SDK here: the host's own entry point and kernel32,
  # and no buffer checks (/GS-), whose cookie the runtime holds.
  set(out ${HOSTS}/line-cl-${ARCH})
  file(REMOVE_RECURSE ${out})
  file(MAKE_DIRECTORY ${out})
  kernel32_library(${out})
  # (-- before the source: on Linux its path begins with the / of options.)
  run(${CLANG_CL} --target=${msvc_target} /nologo /MT /EHsc /O2 /W4 /WX /GS- /clang:-ffreestanding
      /DFWDESC_DLL /DFWDESC_HOST_OWN_ENTRY /I${prefix}/include /I${here} /c /Fo${out}/host.obj
      -- ${here}/host.cpp)
  run(${LLD_LINK} /nologo /nodefaultlib /entry:hostEntry /subsystem:console /LIBPATH:${lib}
      ${out}/host.obj fwdesc.lib ${out}/kernel32.lib /out:${out}/host.exe)
  run_host(${out}/host.exe)

else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
