# Makes the Windows distribution with the README's command, as a user
# types it in the source tree (relative paths), and tests what it made as
# a user would: only the two zips are left in the output directory (and
# nothing at all by a run that fails); the main zip (unpacked with unzip)
# holds no debug file, and its README.txt names each DLL's export as
# objdump reads it from the DLL's export table; the debug zip, unpacked
# over it, puts each debug file where gdb and objdump find it. Then for
# each architecture it builds and runs hosts against nothing but what the
# zip holds: MinGW g++ through the CMake package; clang for the MSVC ABI
# with lld-link and fwdesc.lib; the command lines of README.txt (MinGW g++
# with -static and without it, clang-cl and lld-link), each finding its
# own import library by name; each under wine, on images of every kind
# and status, must give the Linux build's status and record for each
# (windows/hosts/host_test.cmake). Last, a host that loads the DLL of the
# other architecture must say so.
#   cmake -DX86=<x86 build> -DX64=<x64 build> -DCASES=<a cross build's hosts/cases>
#         -DWORK=<dir> -DSOURCE=<project> -DGENERATOR=... -DUNZIP=... -DGDB=...
#         -DWINE_X86=... -DWINEPREFIX_X86=... -DWINE_X64=... -DWINEPREFIX_X64=...
#         -DCLANG=... -DCLANG_CL=... -DLLD_LINK=... -DLLVM_DLLTOOL=... -P distribution_test.cmake
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/script_helpers.cmake)
require(X86 X64 CASES WORK SOURCE GENERATOR UNZIP GDB WINE_X86 WINEPREFIX_X86 WINE_X64
        WINEPREFIX_X64 CLANG CLANG_CL LLD_LINK LLVM_DLLTOOL)
set(RUN_TIMEOUT 600)
set(RUN_SHOWS_OUTPUT ON)

# cache_value(VAR BUILD NAME): NAME from BUILD's CMake cache.
function(cache_value var build name)
  file(STRINGS ${build}/CMakeCache.txt line REGEX "^${name}:[A-Z]+=")
  string(REGEX REPLACE "^[^=]*=" "" value "${line}")
  set(${var} "${value}" PARENT_SCOPE)
endfunction()
cache_value(version ${X64} CMAKE_PROJECT_VERSION)
set(name fwdesc-${version}-windows)

# The README's command, word for word, in a tree laid out as it expects:
# the builds as build-win32 and build-win64 beside windows/.
file(REMOVE_RECURSE ${WORK})
set(tree ${WORK}/source)
file(MAKE_DIRECTORY ${tree})
foreach(link windows=${SOURCE}/windows build-win32=${X86} build-win64=${X64})
  string(REPLACE "=" ";" link "${link}")
  list(GET link 0 at)
  list(GET link 1 target)
  file(CREATE_LINK ${target} ${tree}/${at} SYMBOLIC)
endforeach()
file(STRINGS ${SOURCE}/README.md command REGEX "^cmake -DX86=.*-P windows/distribution\\.cmake$")
list(LENGTH command count)
if(NOT count EQUAL 1 OR NOT command MATCHES "-DOUTPUT=dist ")
  message(FATAL_ERROR "README.md gives not one command making the distribution in dist: ${command}")
endif()
# A run that fails (here on a signing key that is not there) leaves
# nothing behind either.
string(REPLACE " -P " " -DFWDESC_SIGN_PKCS12=no-such-key.p12 -P " failing "${command}")
execute_process(COMMAND sh -c "${failing}" WORKING_DIRECTORY ${tree} RESULT_VARIABLE rc
  OUTPUT_QUIET ERROR_VARIABLE err)
file(GLOB left RELATIVE ${tree}/dist ${tree}/dist/*)
if(rc EQUAL 0 OR NOT err MATCHES "no signing key file" OR left)
  message(FATAL_ERROR "${failing} exited with ${rc}, leaving in dist/ '${left}':\n${err}")
endif()

message(STATUS "in ${tree}: ${command}")
set(RUN_DIRECTORY ${tree})
run(sh -c "${command}")
unset(RUN_DIRECTORY)
file(GLOB left RELATIVE ${tree}/dist ${tree}/dist/*)
list(SORT left)
if(NOT left STREQUAL "${name}-debug.zip;${name}.zip")
  message(FATAL_ERROR "the distribution left in dist/: ${left}")
endif()

run(${UNZIP} -l ${tree}/dist/${name}.zip)
run(${UNZIP} -l ${tree}/dist/${name}-debug.zip)
file(MAKE_DIRECTORY ${WORK}/unpacked)
run(${UNZIP} -q ${tree}/dist/${name}.zip -d ${WORK}/unpacked)
set(root ${WORK}/unpacked/${name})
foreach(file README.txt include/fwdesc.h cmake/fwdescConfig.cmake cmake/fwdescConfigVersion.cmake
             x86/bin/fwdesc.dll x86/bin/fwdesc.exe x86/lib/fwdesc.lib x86/lib/libfwdesc.dll.a
             x86/lib/libfwdesc.a x64/bin/fwdesc.dll x64/bin/fwdesc.exe x64/lib/fwdesc.lib
             x64/lib/libfwdesc.dll.a x64/lib/libfwdesc.a)
  if(NOT EXISTS ${root}/${file})
    message(FATAL_ERROR "${name}.zip has no ${file}")
  endif()
endforeach()
file(GLOB_RECURSE debug_files RELATIVE ${root} ${root}/*.debug)
if(debug_files)
  message(FATAL_ERROR "${name}.zip holds debug files: ${debug_files}")
endif()

# README.txt names each DLL's one export as its export table has it.
file(READ ${root}/README.txt readme)
foreach(arch x86 x64)
  string(TOUPPER ${arch} ARCH)
  cache_value(objdump ${${ARCH}} CMAKE_OBJDUMP)
  execute_process(COMMAND ${objdump} -p ${root}/${arch}/bin/fwdesc.dll OUTPUT_VARIABLE dump)
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n((\t\\[[^\n]*\n)*)" _ "${dump}")
  string(REGEX MATCHALL "\\] [^\n]+" exports "${CMAKE_MATCH_1}")
  list(LENGTH exports count)
  string(REPLACE "] " "" export "${exports}")
  # (file(READ) gives its CR LF line ends as LF.)
  string(FIND "${readme}" "  ${arch}  ${export}\n" at)
  if(NOT count EQUAL 1 OR at EQUAL -1)
    message(FATAL_ERROR "README.txt does not name the ${arch} DLL's export '${exports}':\n${readme}")
  endif()
  message(STATUS "README.txt names the ${arch} export ${export}")
endforeach()

# The debug files, unpacked over the distribution, land beside what they
# belong to.
run(${UNZIP} -q ${tree}/dist/${name}-debug.zip -d ${WORK}/unpacked)
foreach(arch x86 x64)
  string(TOUPPER ${arch} ARCH)
  cache_value(objdump ${${ARCH}} CMAKE_OBJDUMP)
  foreach(binary fwdesc.dll=getFirmwareDescription fwdesc.exe=main)
    string(REPLACE "=" ";" binary "${binary}")
    list(GET binary 0 file)
    list(GET binary 1 function)
    run(${CMAKE_COMMAND} -DBINARY=${root}/${arch}/bin/${file} -DFUNCTION=${function}
        -DOBJDUMP=${objdump} -DGDB=${GDB} -P ${SOURCE}/windows/check_debug_link.cmake)
  endforeach()
endforeach()

file(COPY ${CASES} DESTINATION ${WORK})
foreach(arch x86 x64)
  string(TOUPPER ${arch} ARCH)
  set(ENV{WINEPREFIX} ${WINEPREFIX_${ARCH}})
  set(ENV{WINEARCH})
  cache_value(mingw_cxx ${${ARCH}} CMAKE_CXX_COMPILER)
  set(common -DHOSTS=${WORK} -DSOURCE=${SOURCE} -DGENERATOR=${GENERATOR} -DWINE=${WINE_${ARCH}}
      -DARCH=${arch} -DPREFIX=${root} -DBIN=${arch}/bin -DLIB=${arch}/lib -DPACKAGE=cmake
      -DCLANG=${CLANG} -DCLANG_CL=${CLANG_CL} -DLLD_LINK=${LLD_LINK} -DLLVM_DLLTOOL=${LLVM_DLLTOOL}
      -DMINGW_CXX=${mingw_cxx})
  set(host_test -P ${SOURCE}/windows/hosts/host_test.cmake)
  run(${CMAKE_COMMAND} ${common} -DSTEP=mingw ${host_test})
  run(${CMAKE_COMMAND} ${common} -DSTEP=msvc -DVARIANT=cdecl ${host_test})
  run(${CMAKE_COMMAND} ${common} -DSTEP=lines ${host_test})
  set(other x64)
  if(arch STREQUAL "x64")
    set(other x86)
  endif()
  run(${CMAKE_COMMAND} ${common} -DSTEP=msvc -DVARIANT=loading -DBIN=${other}/bin
      -DOTHER_ARCHITECTURE=ON ${host_test})
endforeach()
message(STATUS "hosts of each architecture run against ${name}.zip")
