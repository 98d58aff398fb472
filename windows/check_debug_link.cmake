# Fails unless the installed DLL carries no debug sections, names its debug
# file in a debug link, and objdump and gdb find the function's debug
# information through that link in the file beside it.
#   cmake -DDLL=<installed fwdesc.dll> -DOBJDUMP=... -DGDB=... -P check_debug_link.cmake
cmake_minimum_required(VERSION 3.16)
foreach(var DLL OBJDUMP GDB)
  if(NOT ${var} OR ${var} MATCHES "-NOTFOUND$")
    message(FATAL_ERROR "${var} is not set or not found")
  endif()
endforeach()

function(output_of var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "${shown} failed (${rc}): ${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

output_of(sections ${OBJDUMP} -h ${DLL})
string(REGEX MATCHALL "\n +[0-9]+ [^ ]+" names "${sections}")
string(REGEX REPLACE "\n +[0-9]+ " "" names "${names}")
message(STATUS "sections of ${DLL}: ${names}")
foreach(name IN LISTS names)
  if(name MATCHES "^\\.debug")
    message(FATAL_ERROR "${DLL} still has the debug section ${name}")
  endif()
endforeach()
if(NOT ".gnu_debuglink" IN_LIST names)
  message(FATAL_ERROR "${DLL} has no debug link")
endif()

output_of(link ${OBJDUMP} -s -j .gnu_debuglink ${DLL})
if(NOT link MATCHES "fwdesc\\.dll\\.debug")
  message(FATAL_ERROR "the debug link does not name fwdesc.dll.debug:\n${link}")
endif()
get_filename_component(dir ${DLL} DIRECTORY)
if(NOT EXISTS ${dir}/fwdesc.dll.debug)
  message(FATAL_ERROR "no fwdesc.dll.debug beside ${DLL}")
endif()

# Both must get the function's source line from the separate file: the
# DLL itself has no debug information and no symbols left.
output_of(dwarf ${OBJDUMP} --dwarf=follow-links --dwarf=info ${DLL})
if(NOT dwarf MATCHES "DW_AT_name +: getFirmwareDescription\n")
  message(FATAL_ERROR "objdump finds no debug information of getFirmwareDescription for ${DLL}")
endif()
output_of(line ${GDB} -nx -batch -ex "info line getFirmwareDescription" ${DLL})
if(NOT line MATCHES "Line [0-9]+ of \"[^\"]+\\.cpp\"")
  message(FATAL_ERROR "gdb finds no source line of getFirmwareDescription for ${DLL}:\n${line}")
endif()
message(STATUS "objdump and gdb read getFirmwareDescription's debug information from fwdesc.dll.debug")
