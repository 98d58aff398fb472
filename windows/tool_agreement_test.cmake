# The Windows tool under wine against the Linux tool on the same inputs:
# the sample images both build are the same bytes; describe (text, with
# sections, --json, a walk), check (a matching and a differing tree) and
# report give the same output and exit status, paths aside; and bytes
# pass the standard streams unchanged (build -o -, - as the path, report
# -o -). Fails with the differing outputs.
#   cmake -DTOOL=<fwdesc.exe> -DWINE=<wine> -DLINUX_TOOL=<fwdesc> -DSOURCE=<project>
#         -DWORK=<dir> [-DTIMEOUT=<seconds for each run, default 120>] -P tool_agreement_test.cmake
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/script_helpers.cmake)
require(TOOL WINE LINUX_TOOL SOURCE WORK)
if(NOT TIMEOUT)
  set(TIMEOUT 120)
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# The Windows tool as a command the sample script can run.
set(windows_tool ${WORK}/fwdesc-windows)
file(WRITE ${windows_tool} "#!/bin/sh\nexec timeout ${TIMEOUT} \"${WINE}\" \"${TOOL}\" \"$@\"\n")
execute_process(COMMAND chmod +x ${windows_tool})

set(failures "")

# The same sample images, byte for byte.
foreach(side linux windows)
  if(side STREQUAL "linux")
    set(tool ${LINUX_TOOL})
  else()
    set(tool ${windows_tool})
  endif()
  execute_process(COMMAND sh ${SOURCE}/samples/make-samples.sh ${tool} ${WORK}/${side}-samples
    WORKING_DIRECTORY ${WORK} TIMEOUT 600 RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the ${side} tool did not build the samples (${rc}): ${err}")
  endif()
endforeach()
set(samples ${WORK}/linux-samples)
file(GLOB names RELATIVE ${samples} ${samples}/*.bin)
list(SORT names)
file(GLOB windows_names RELATIVE ${WORK}/windows-samples ${WORK}/windows-samples/*.bin)
list(SORT windows_names)
if(NOT names STREQUAL windows_names OR names STREQUAL "")
  message(FATAL_ERROR "samples differ: Linux ${names}, Windows ${windows_names}")
endif()
foreach(name IN LISTS names)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${samples}/${name}
                          ${WORK}/windows-samples/${name} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(APPEND failures "build: ${name} differs\n")
  endif()
endforeach()

# same_run(LABEL DIR [INPUT FILE] [PATHS SHOWN] -- ARGS...): runs both
# tools with ARGS in DIR (standard input from FILE), and notes a failure
# unless their standard output, standard error and exit status agree.
# PATHS: the Windows tool's walk joins with '\', which its standard output
# shows as SHOWN (\ in text, \\ in JSON) and its messages as \: where the
# Linux tool shows "./", the Windows tool must show "." and that. A
# report's generation time and the path of the program it names are left
# out of the comparison, and so are the CRs of Windows' standard error.
function(same_run label dir)
  cmake_parse_arguments(PARSE_ARGV 2 run "" "INPUT;PATHS" "")
  set(args ${run_UNPARSED_ARGUMENTS})
  list(REMOVE_AT args 0)
  set(input)
  if(run_INPUT)
    set(input INPUT_FILE ${run_INPUT})
  endif()
  foreach(side linux windows)
    if(side STREQUAL "linux")
      set(command ${LINUX_TOOL})
    else()
      set(command ${WINE} ${TOOL})
    endif()
    execute_process(COMMAND ${command} ${args} WORKING_DIRECTORY ${dir} ${input}
      TIMEOUT ${TIMEOUT} RESULT_VARIABLE rc_${side}
      OUTPUT_FILE ${WORK}/${label}.${side}.out ERROR_FILE ${WORK}/${label}.${side}.err)
  endforeach()
  if(NOT rc_linux STREQUAL rc_windows)
    string(APPEND failures "${label}: exit status ${rc_linux} on Linux, ${rc_windows} on Windows\n")
  endif()
  foreach(stream out err)
    set(linux ${WORK}/${label}.linux.${stream})
    set(windows ${WORK}/${label}.windows.${stream})
    if(run_PATHS OR label MATCHES "^report" OR stream STREQUAL "err")
      file(READ ${linux} linux_text)
      file(READ ${windows} windows_text)
      # Messages go to standard error in Windows' text mode, with CR LF.
      if(stream STREQUAL "err")
        string(REPLACE "\r\n" "\n" windows_text "${windows_text}")
      endif()
      if(run_PATHS AND stream STREQUAL "out")
        string(REPLACE "./" ".${run_PATHS}" linux_text "${linux_text}")
      elseif(run_PATHS)
        string(REPLACE "./" ".\\" linux_text "${linux_text}")
      endif()
      set(stamp "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z")
      string(REGEX REPLACE "${stamp}" "TIME" linux_text "${linux_text}")
      string(REGEX REPLACE "${stamp}" "TIME" windows_text "${windows_text}")
      # A report names the program it was made by, by its path.
      set(program "\"commandLine\":\"[^ ]*")
      string(REGEX REPLACE "${program}" "\"commandLine\":\"PROGRAM" linux_text "${linux_text}")
      string(REGEX REPLACE "${program}" "\"commandLine\":\"PROGRAM" windows_text "${windows_text}")
      set(same 0)
      if(linux_text STREQUAL windows_text)
        set(same 1)
      endif()
    else()
      execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${linux} ${windows}
                      RESULT_VARIABLE rc)
      set(same 0)
      if(rc EQUAL 0)
        set(same 1)
      endif()
    endif()
    if(NOT same)
      execute_process(COMMAND diff -u ${linux} ${windows} OUTPUT_VARIABLE shown)
      string(SUBSTRING "${shown}" 0 3000 shown)
      string(APPEND failures "${label}: standard ${stream} differs (Linux, Windows):\n${shown}\n")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

same_run(describe ${samples} -- ${names})
same_run(describe-sections ${samples} -- --sections ${names})
same_run(describe-json ${samples} -- --json ${names})
same_run(describe-json-sections ${samples} -- --json --sections ${names})
same_run(describe-walk ${samples} PATHS [[\]] -- -r .)
same_run(describe-json-walk ${samples} PATHS [[\\]] -- --json -r .)

# Paths as each tool shows them, written out: the Windows tool shows a path
# of printable ASCII as given, backslashes and all, and any other escaped
# whole between single quotes; the Linux tool escapes every path, as it
# always has. Both are given the same arguments, which name the same bytes
# on each: t\s\ is a folder on Windows and part of a file name on Linux.
# Wine runs in a UTF-8 locale, in which the é of the command line reaches
# the Windows tool as the ANSI byte E9.
set(paths ${WORK}/paths)
file(MAKE_DIRECTORY ${paths}/t/s)
foreach(name [[t\s\sectioned-corrupt.bin]] t/s/sectioned-corrupt.bin café.bin 'q.bin)
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy ${samples}/sectioned-corrupt.bin "${paths}/${name}")
endforeach()
foreach(name [[t\short.bin]] t/short.bin)
  file(WRITE "${paths}/${name}" "too short!")
endforeach()
set(args --format=line [[t\s\sectioned-corrupt.bin]] café.bin 'q.bin [[t\short.bin]])
set(shown_linux [[t\\s\\sectioned-corrupt.bin: sectioned; corrupt; product 0x00000001; version 0x00000001
caf\xC3\xA9.bin: sectioned; corrupt; product 0x00000001; version 0x00000001
'q.bin: sectioned; corrupt; product 0x00000001; version 0x00000001
t\\short.bin: cannot be read: too short
]])
set(shown_linux_err [[fwdesc: t\\short.bin: too short
]])
set(shown_windows [[t\s\sectioned-corrupt.bin: sectioned; corrupt; product 0x00000001; version 0x00000001
'caf\xE9.bin': sectioned; corrupt; product 0x00000001; version 0x00000001
''q.bin': sectioned; corrupt; product 0x00000001; version 0x00000001
t\short.bin: cannot be read: too short
]])
set(shown_windows_err [[fwdesc: t\short.bin: too short
]])
set(locale "$ENV{LC_ALL}")
set(ENV{LC_ALL} C.UTF-8)
foreach(side linux windows)
  if(side STREQUAL "linux")
    set(command ${LINUX_TOOL})
  else()
    set(command ${WINE} ${TOOL})
  endif()
  execute_process(COMMAND ${command} ${args} WORKING_DIRECTORY ${paths} TIMEOUT ${TIMEOUT}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r\n" "\n" err "${err}")
  if(NOT out STREQUAL shown_${side} OR NOT err STREQUAL shown_${side}_err OR NOT rc EQUAL 24)
    string(APPEND failures "paths: the ${side} tool shows (exit status ${rc}, not 24):\n${out}${err}"
                           "and not:\n${shown_${side}}${shown_${side}_err}")
  endif()
endforeach()
set(ENV{LC_ALL} "${locale}")

# check: the Linux tool's lines as the manifest, on the same tree, then on
# one where an image was replaced by another.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy ${WORK}/describe-json.linux.out ${WORK}/manifest.jsonl)
same_run(check ${samples} -- check ${WORK}/manifest.jsonl)
file(COPY ${samples}/ DESTINATION ${WORK}/changed-samples)
execute_process(COMMAND ${CMAKE_COMMAND} -E copy ${samples}/sectioned-corrupt.bin
                        ${WORK}/changed-samples/fixed-vanl.bin)
same_run(check-changed ${WORK}/changed-samples -- check ${WORK}/manifest.jsonl)
file(READ ${WORK}/check-changed.linux.out changed)
if(NOT changed MATCHES "fixed-vanl")
  string(APPEND failures "check: the changed image is not reported:\n${changed}\n")
endif()

# Bytes through standard output and input. The image holds bytes 0x0A and
# 0x1A, which text mode would change or stop at.
set(image ${samples}/sectioned-firmware.bin)
file(READ ${image} hex HEX)
string(REGEX MATCHALL "([0-9a-f][0-9a-f])" image_bytes "${hex}")
foreach(byte 0a 1a)
  list(FIND image_bytes ${byte} at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${image} holds no byte 0x${byte}: it cannot show text mode")
  endif()
endforeach()
same_run(build-to-stdout ${WORK} -- build sectioned -s RTOS:0x02010000:4000 -s "File System:1:2500"
         -s SystemOS:1:1200 -o -)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${image} ${WORK}/build-to-stdout.windows.out
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(SIZE ${WORK}/build-to-stdout.windows.out size)
  file(SIZE ${image} expected)
  string(APPEND failures "build -o -: ${size} bytes on standard output, not the ${expected} of the image\n")
endif()
same_run(describe-stdin ${WORK} INPUT ${image} -- --json --sections -)
same_run(report-to-stdout ${samples} -- report -o - ${names})

if(failures)
  message(FATAL_ERROR "the Windows tool disagrees with the Linux tool:\n${failures}")
endif()
list(LENGTH names count)
message(STATUS "the Windows tool agrees with the Linux tool on ${count} samples")
