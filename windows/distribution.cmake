# Makes the Windows distribution from an x86 and an x64 cross build, each
# installed (and so signed when a key is given):
#   fwdesc-VERSION-windows.zip, holding fwdesc-VERSION-windows/ with
#     x86/, x64/   bin/  fwdesc.dll, fwdesc.exe
#                  lib/  fwdesc.lib (MSVC), libfwdesc.dll.a and libfwdesc.a
#                        (MinGW-w64: the same import library under the
#                        names a link with and without -static looks for)
#     include/     fwdesc.h
#     cmake/       the CMake package, for both architectures
#     README.txt   how to use it, with each DLL's export as its table has it
#   fwdesc-VERSION-windows-debug.zip, holding the same folder with the
#     debug files of x86/bin/ and x64/bin/, to unpack over it
#   cmake -DX86=<x86 build> -DX64=<x64 build> -DOUTPUT=<dir>
#         [-DFWDESC_SIGN_PKCS12=FILE, password in FWDESC_SIGN_PASSWORD]
#         -P windows/distribution.cmake
# Relative paths are taken from the current directory. The files are
# staged in OUTPUT and the stage removed afterwards, whether or not it
# succeeded; a failure leaves no zip.
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/script_helpers.cmake)
require(X86 X64 OUTPUT)
set(here ${CMAKE_CURRENT_LIST_DIR})

# cache_value(VAR BUILD NAME): NAME from BUILD's CMake cache.
function(cache_value var build name)
  file(STRINGS ${build}/CMakeCache.txt line REGEX "^${name}:[A-Z]+=")
  string(REGEX REPLACE "^[^=]*=" "" value "${line}")
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

# The script runs again in a cmake of its own with STAGE set, so that the
# stage goes even when that run fails.
if(NOT STAGE)
  # In script mode the current source directory is the current directory.
  foreach(var X86 X64 OUTPUT FWDESC_SIGN_PKCS12)
    if(${var})
      get_filename_component(${var} "${${var}}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endforeach()
  cache_value(version ${X64} CMAKE_PROJECT_VERSION)
  cache_value(x86_version ${X86} CMAKE_PROJECT_VERSION)
  if(NOT version OR NOT version STREQUAL x86_version)
    message(FATAL_ERROR "the builds are of versions '${x86_version}' and '${version}'")
  endif()
  set(name fwdesc-${version}-windows)
  set(stage ${OUTPUT}/${name}.stage)
  file(REMOVE_RECURSE ${stage} ${OUTPUT}/${name}.zip ${OUTPUT}/${name}-debug.zip)
  file(MAKE_DIRECTORY ${stage})
  set(sign)
  if(FWDESC_SIGN_PKCS12)
    set(sign -DFWDESC_SIGN_PKCS12=${FWDESC_SIGN_PKCS12})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DX86=${X86} -DX64=${X64} -DOUTPUT=${OUTPUT}
      -DSTAGE=${stage} -DNAME=${name} -DVERSION=${version} ${sign} -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE rc)
  file(REMOVE_RECURSE ${stage})
  if(NOT rc EQUAL 0)
    file(REMOVE ${OUTPUT}/${name}.zip ${OUTPUT}/${name}-debug.zip)
    message(FATAL_ERROR "no distribution was made")
  endif()
  message(STATUS "wrote ${OUTPUT}/${name}.zip and ${OUTPUT}/${name}-debug.zip")
  return()
endif()

# read_le(VAR FILE OFFSET SIZE): the little-endian number of SIZE bytes
# at OFFSET (an expression) of FILE.
function(read_le var file offset size)
  math(EXPR offset "${offset}")
  file(READ ${file} hex OFFSET ${offset} LIMIT ${size} HEX)
  string(REGEX MATCHALL ".." bytes "${hex}")
  list(REVERSE bytes)
  string(REPLACE ";" "" hex "${bytes}")
  math(EXPR value "0x${hex}")
  set(${var} ${value} PARENT_SCOPE)
endfunction()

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

# pe_file_offset(VAR FILE RVA): where in the PE file FILE the image's
# address RVA lies, by its section table.
function(pe_file_offset var file rva)
  read_le(header ${file} 60 4)
  read_le(sections ${file} "${header} + 6" 2)
  read_le(optional_size ${file} "${header} + 20" 2)
  math(EXPR table "${header} + 24 + ${optional_size}")
  foreach(i RANGE 1 ${sections})
    math(EXPR entry "${table} + (${i} - 1) * 40")
    read_le(size ${file} "${entry} + 8" 4)
    read_le(address ${file} "${entry} + 12" 4)
    read_le(raw_size ${file} "${entry} + 16" 4)
    read_le(raw ${file} "${entry} + 20" 4)
    if(raw_size GREATER size)
      set(size ${raw_size})
    endif()
    math(EXPR end "${address} + ${size}")
    if(rva GREATER_EQUAL address AND rva LESS end)
      math(EXPR offset "${rva} - ${address} + ${raw}")
      set(${var} ${offset} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${file}: no section holds address ${rva}")
endfunction()

# pe_export_names(VAR FILE): the names of a DLL's export table, found
# through the first of the optional header's data directories.
function(pe_export_names var file)
  read_le(header ${file} 60 4)
  math(EXPR optional "${header} + 24")
  read_le(magic ${file} ${optional} 2)
  set(directories 96)
  if(magic EQUAL 0x20b)
    # PE32+: the wider fields of a 64-bit image.
    set(directories 112)
  endif()
  read_le(export_rva ${file} "${optional} + ${directories}" 4)
  if(export_rva EQUAL 0)
    message(FATAL_ERROR "${file} has no export table")
  endif()
  pe_file_offset(directory ${file} ${export_rva})
  read_le(count ${file} "${directory} + 24" 4)
  read_le(names_rva ${file} "${directory} + 32" 4)
  set(names)
  if(count GREATER 0)
    pe_file_offset(names_at ${file} ${names_rva})
    foreach(i RANGE 1 ${count})
      read_le(name_rva ${file} "${names_at} + (${i} - 1) * 4" 4)
      pe_file_offset(name_at ${file} ${name_rva})
      file(READ ${file} hex OFFSET ${name_at} LIMIT 512 HEX)
      set(name "")
      string(REGEX MATCHALL ".." bytes "${hex}")
      foreach(byte IN LISTS bytes)
        if(byte STREQUAL "00")
          break()
        endif()
        math(EXPR code "0x${byte}")
        string(ASCII ${code} char)
        string(APPEND name "${char}")
      endforeach()
      list(APPEND names "${name}")
    endforeach()
  endif()
  set(${var} "${names}" PARENT_SCOPE)
endfunction()

set(sign)
if(FWDESC_SIGN_PKCS12)
  set(sign -DFWDESC_SIGN_PKCS12=${FWDESC_SIGN_PKCS12})
endif()
set(main ${STAGE}/main/${NAME})
set(debug ${STAGE}/debug/${NAME})
set(expected_machine_x86 014c)
set(expected_machine_x64 8664)
foreach(arch x86 x64)
  string(TOUPPER ${arch} ARCH)
  set(build ${${ARCH}})
  set(install ${STAGE}/install-${arch})
  run(${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${install} ${sign} -P ${build}/cmake_install.cmake)
  foreach(file bin/fwdesc.dll bin/fwdesc.dll.debug bin/fwdesc.exe bin/fwdesc.exe.debug
               lib/fwdesc.lib lib/libfwdesc.dll.a)
    if(NOT EXISTS ${install}/${file})
      message(FATAL_ERROR "the ${arch} build did not install ${file}")
    endif()
  endforeach()
  foreach(file bin/fwdesc.dll bin/fwdesc.exe)
    pe_machine(machine ${install}/${file})
    if(NOT machine STREQUAL "${expected_machine_${arch}}")
      message(FATAL_ERROR "${file} of ${build} is for machine ${machine}, not ${arch}")
    endif()
  endforeach()
  pe_export_names(${ARCH}_EXPORT ${install}/bin/fwdesc.dll)
  list(LENGTH ${ARCH}_EXPORT count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "the ${arch} fwdesc.dll exports ${count} names, not one: ${${ARCH}_EXPORT}")
  endif()
  file(COPY ${install}/bin/fwdesc.dll ${install}/bin/fwdesc.exe DESTINATION ${main}/${arch}/bin)
  file(COPY ${install}/lib/fwdesc.lib ${install}/lib/libfwdesc.dll.a DESTINATION ${main}/${arch}/lib)
  # A link with -static finds only lib*.a and *.lib: under the first name
  # it takes the MinGW import library, not MSVC's.
  file(COPY ${install}/lib/libfwdesc.dll.a DESTINATION ${STAGE}/${arch})
  file(RENAME ${STAGE}/${arch}/libfwdesc.dll.a ${main}/${arch}/lib/libfwdesc.a)
  file(COPY ${install}/bin/fwdesc.dll.debug ${install}/bin/fwdesc.exe.debug
       DESTINATION ${debug}/${arch}/bin)
endforeach()

# One header serves both.
run(${CMAKE_COMMAND} -E compare_files ${STAGE}/install-x86/include/fwdesc.h
    ${STAGE}/install-x64/include/fwdesc.h)
file(COPY ${STAGE}/install-x64/include/fwdesc.h DESTINATION ${main}/include)

file(COPY ${here}/distribution/fwdescConfig.cmake DESTINATION ${main}/cmake)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${main}/cmake/fwdescConfigVersion.cmake
  VERSION ${VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
configure_file(${here}/distribution/README.txt.in ${main}/README.txt @ONLY NEWLINE_STYLE CRLF)

foreach(part main debug)
  set(zip ${OUTPUT}/${NAME}.zip)
  if(part STREQUAL "debug")
    set(zip ${OUTPUT}/${NAME}-debug.zip)
  endif()
  run(${CMAKE_COMMAND} -E chdir ${STAGE}/${part} ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ${NAME})
endforeach()
