# Fails unless the shared library's dynamic symbol table defines exactly one
# function: getFirmwareDescription(char*, fwHdr*).
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES " [TtWwDdBbRrVvi] ([^ ]+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT exported STREQUAL "_Z22getFirmwareDescriptionPcP5fwHdr")
  message(FATAL_ERROR "expected only _Z22getFirmwareDescriptionPcP5fwHdr, got: ${exported}")
endif()
message(STATUS "exports: ${exported}")
