# Makes the Windows distribution, fwdesc-VERSION-windows.zip, from an x86
# and an x64 cross build: each installed (and so signed when a key is
# given), then laid out as
#   x86/, x64/   fwdesc.dll, fwdesc.exe, their .debug files, fwdesc.lib,
#                libfwdesc.dll.a
#   include/     fwdesc.h
#   cmake/       the CMake package, for both architectures
#   README.txt   how to use it
#   cmake -DX86=<x86 build> -DX64=<x64 build> -DOUTPUT=<dir>
#         [-DFWDESC_SIGN_PKCS12=FILE, password in FWDESC_SIGN_PASSWORD]
#         -P windows/distribution.cmake
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/script_helpers.cmake)
require(X86 X64 OUTPUT)
set(here ${CMAKE_CURRENT_LIST_DIR})

# pe_machine(VAR FILE): the machine field of a PE file's header, in hex:
# 014c x86, 8664 x64.
function(pe_machine var file)
  file(READ ${file} lfanew OFFSET 60 LIMIT 4 HEX)
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" lfanew "${lfanew}")
  math(EXPR at "0x${lfanew} + 4")
  file(READ ${file} machine OFFSET ${at} LIMIT 2 HEX)
  string(REGEX REPLACE "(..)(..)" "\\2\\1" machine "${machine}")
  set(${var} "${machine}" PARENT_SCOPE)
endfunction()

# cache_value(VAR BUILD NAME): NAME from BUILD's CMake cache.
function(cache_value var build name)
  file(STRINGS ${build}/CMakeCache.txt line REGEX "^${name}:[A-Z]+=")
  string(REGEX REPLACE "^[^=]*=" "" value "${line}")
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

cache_value(version ${X64} CMAKE_PROJECT_VERSION)
cache_value(x86_version ${X86} CMAKE_PROJECT_VERSION)
if(NOT version OR NOT version STREQUAL x86_version)
  message(FATAL_ERROR "the builds are of versions '${x86_version}' and '${version}'")
endif()
set(name fwdesc-${version}-windows)
set(stage ${OUTPUT}/stage)
set(root ${stage}/${name})
file(REMOVE_RECURSE ${stage} ${OUTPUT}/${name}.zip)
file(MAKE_DIRECTORY ${root})

set(sign)
if(FWDESC_SIGN_PKCS12)
  set(sign -DFWDESC_SIGN_PKCS12=${FWDESC_SIGN_PKCS12})
endif()
foreach(arch x86 x64)
  if(arch STREQUAL "x86")
    set(build ${X86})
  else()
    set(build ${X64})
  endif()
  set(install ${stage}/install-${arch})
  run(${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${install} ${sign} -P ${build}/cmake_install.cmake)
  file(MAKE_DIRECTORY ${root}/${arch})
  set(expected_machine_x86 014c)
  set(expected_machine_x64 8664)
  foreach(file bin/fwdesc.dll bin/fwdesc.exe)
    pe_machine(machine ${install}/${file})
    if(NOT machine STREQUAL "${expected_machine_${arch}}")
      message(FATAL_ERROR "${file} of ${build} is for machine ${machine}, not ${arch}")
    endif()
  endforeach()
  foreach(file bin/fwdesc.dll bin/fwdesc.dll.debug bin/fwdesc.exe bin/fwdesc.exe.debug
               lib/fwdesc.lib lib/libfwdesc.dll.a)
    if(NOT EXISTS ${install}/${file})
      message(FATAL_ERROR "the ${arch} build did not install ${file}")
    endif()
    file(COPY ${install}/${file} DESTINATION ${root}/${arch})
  endforeach()
endforeach()

# One header serves both.
run(${CMAKE_COMMAND} -E compare_files ${stage}/install-x86/include/fwdesc.h
    ${stage}/install-x64/include/fwdesc.h)
file(COPY ${stage}/install-x64/include/fwdesc.h DESTINATION ${root}/include)

file(COPY ${here}/distribution/fwdescConfig.cmake DESTINATION ${root}/cmake)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${root}/cmake/fwdescConfigVersion.cmake
  VERSION ${version} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
set(VERSION ${version})
configure_file(${here}/distribution/README.txt.in ${root}/README.txt @ONLY NEWLINE_STYLE CRLF)

run(${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${OUTPUT}/${name}.zip --format=zip
    ${name})
message(STATUS "wrote ${OUTPUT}/${name}.zip")
