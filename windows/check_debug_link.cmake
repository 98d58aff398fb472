# Fails unless an installed DLL or program carries no debug sections, names
# its debug file (FILE.debug) in a debug link, and objdump and gdb find the
# debug information of FUNCTION through that link in the file beside it.
#   cmake -DBINARY=<installed fwdesc.dll> -DFUNCTION=getFirmwareDescription
#         -DOBJDUMP=... -DGDB=... -P check_debug_link.cmake
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/script_helpers.cmake)
require(BINARY FUNCTION OBJDUMP GDB)

function(output_of var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "${shown} failed (${rc}): ${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

output_of(sections ${OBJDUMP} -h ${BINARY})
string(REGEX MATCHALL "\n +[0-9]+ [^ ]+" names "${sections}")
string(REGEX REPLACE "\n +[0-9]+ " "" names "${names}")
message(STATUS "sections of ${BINARY}: ${names}")
foreach(name IN LISTS names)
  if(name MATCHES "^\\.debug")
    message(FATAL_ERROR "${BINARY} still has the debug section ${name}")
  endif()
endforeach()
if(NOT ".gnu_debuglink" IN_LIST names)
  message(FATAL_ERROR "${BINARY} has no debug link")
endif()

output_of(link ${OBJDUMP} -s -j .gnu_debuglink ${BINARY})
get_filename_component(dir ${BINARY} DIRECTORY)
get_filename_component(name ${BINARY} NAME)
# objdump -s shows the section's bytes as text, 16 to a line: the names
# of fwdesc.dll.debug and fwdesc.exe.debug fill one.
string(REPLACE "." "\\." shown "${name}.debug")
if(NOT link MATCHES "${shown}")
  message(FATAL_ERROR "the debug link does not name ${name}.debug:\n${link}")
endif()
if(NOT EXISTS ${dir}/${name}.debug)
  message(FATAL_ERROR "no ${name}.debug beside ${BINARY}")
endif()

# Both must get the function's source line from the separate file: the
# binary itself has no debug information and no symbols left.
output_of(dwarf ${OBJDUMP} --dwarf=follow-links --dwarf=info ${BINARY})
if(NOT dwarf MATCHES "DW_AT_name +: ${FUNCTION}\n")
  message(FATAL_ERROR "objdump finds no debug information of ${FUNCTION} for ${BINARY}")
endif()
output_of(line ${GDB} -nx -batch -ex "info line ${FUNCTION}" ${BINARY})
if(NOT line MATCHES "Line [0-9]+ of \"[^\"]+\\.cpp\"")
  message(FATAL_ERROR "gdb finds no source line of ${FUNCTION} for ${BINARY}:\n${line}")
endif()
message(STATUS "objdump and gdb read ${FUNCTION}'s debug information from ${name}.debug")
