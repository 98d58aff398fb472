# Fails unless a Windows install tree holds what Windows hosts and users
# need (the DLL and the tool with their debug files, both import
# libraries, the header, the CMake package) and nothing that only
# Unix-like systems read: no manual page, shell completion or pkg-config
# file.
#   cmake -DPREFIX=<installed tree> -P check_install_tree.cmake
cmake_minimum_required(VERSION 3.16)
foreach(file bin/fwdesc.dll bin/fwdesc.dll.debug bin/fwdesc.exe bin/fwdesc.exe.debug
             lib/fwdesc.lib lib/libfwdesc.dll.a include/fwdesc.h
             lib/cmake/fwdesc/fwdescConfig.cmake)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "${PREFIX} has no ${file}")
  endif()
endforeach()
file(GLOB_RECURSE unix_files RELATIVE ${PREFIX}
  ${PREFIX}/*.pc ${PREFIX}/*.1 ${PREFIX}/*.1.gz ${PREFIX}/*completion*)
if(unix_files)
  message(FATAL_ERROR "a Windows install holds files only Unix-like systems use: ${unix_files}")
endif()
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
string(REPLACE ";" "\n  " shown "${installed}")
message(STATUS "installed:\n  ${shown}")
