# Runs a fuzz target's replay program with TMPDIR set to an empty
# directory of its own and fails when the program leaves anything there.
#   cmake -DTARGET=PROGRAM -DINPUTS=DIR -DWORK=DIR -P check_no_leftovers.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(ENV{TMPDIR} "${WORK}")
execute_process(COMMAND "${TARGET}" "${INPUTS}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TARGET} failed: ${result}")
endif()
file(GLOB leftovers "${WORK}/*")
if(leftovers)
  message(FATAL_ERROR "left behind: ${leftovers}")
endif()
file(REMOVE_RECURSE "${WORK}")
