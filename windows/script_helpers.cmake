# What the Windows build's scripts (run with cmake -P) share.

# require(VAR...): fails unless each variable is set and was found.
function(require)
  foreach(var IN LISTS ARGN)
    if(NOT ${var} OR ${var} MATCHES "-NOTFOUND$")
      message(FATAL_ERROR "${var} is not set or not found")
    endif()
  endforeach()
endfunction()

# run(COMMAND...): runs it, and fails with its output unless it succeeds.
# The script may set RUN_DIRECTORY (where it runs), RUN_TIMEOUT (seconds)
# and RUN_SHOWS_OUTPUT (its output shown when it succeeds too).
function(run)
  set(where "")
  if(RUN_DIRECTORY)
    list(APPEND where WORKING_DIRECTORY ${RUN_DIRECTORY})
  endif()
  if(RUN_TIMEOUT)
    list(APPEND where TIMEOUT ${RUN_TIMEOUT})
  endif()
  execute_process(COMMAND ${ARGN} ${where} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "${shown}\nfailed (${rc}):\n${out}")
  endif()
  if(RUN_SHOWS_OUTPUT)
    message("${out}")
  endif()
endfunction()
