# Windows tests beyond the suite and the loader test (included from
# tests/CMakeLists.txt when cross-building): the DLL's and the tool's
# version resources, the installed DLL's and tool's debug links, the
# installed tree's contents, hosts built the three ways Windows hosts are
# built, linked against the installed tree, each run on images of every
# kind and status and compared with the Linux build's records, signing
# when installing, and the tool's outputs on the samples compared with the
# Linux tool's.

# The version resource, read back through the loader as Windows does.
add_executable(fwdesc_dll_identity_tests ${PROJECT_SOURCE_DIR}/windows/version_resource_test.cpp)
target_include_directories(fwdesc_dll_identity_tests PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(fwdesc_dll_identity_tests PRIVATE GTest::gtest_main version fwdesc_program_options)
target_compile_options(fwdesc_dll_identity_tests PRIVATE ${FWDESC_WARNINGS})
add_dependencies(fwdesc_dll_identity_tests fwdesc)
if(FWDESC_BUILD_TOOL)
  target_compile_definitions(fwdesc_dll_identity_tests PRIVATE FWDESC_TOOL_FILE="fwdesc.exe")
  add_dependencies(fwdesc_dll_identity_tests fwdesc_tool)
endif()
gtest_discover_tests(fwdesc_dll_identity_tests DISCOVERY_MODE PRE_TEST)

find_program(FWDESC_CLANG NAMES clang-14 clang)
find_program(FWDESC_LLD_LINK NAMES lld-link-14 lld-link PATHS /usr/lib/llvm-14/bin)
find_program(FWDESC_GDB NAMES gdb)

set(hosts ${CMAKE_BINARY_DIR}/hosts)
# The Linux build the hosts' records and the tool's outputs are compared
# with: the x86 and x64 builds may share one.
set(FWDESC_WINDOWS_LINUX_BUILD ${hosts}/linux CACHE PATH
  "The Linux build of fwdesc the Windows tests compare with (made by the tests)")
set(host_test ${CMAKE_COMMAND} -DHOSTS=${hosts} -DLINUX_BUILD=${FWDESC_WINDOWS_LINUX_BUILD}
    -DSOURCE=${PROJECT_SOURCE_DIR}
    -DGENERATOR=${CMAKE_GENERATOR} -DWINE=${FWDESC_WINE} -DARCH=${FWDESC_WINDOWS_ARCH})
set(host_script -P ${PROJECT_SOURCE_DIR}/windows/hosts/host_test.cmake)

add_test(NAME windows_hosts_install COMMAND ${host_test} -DSTEP=install
         -DBUILD=${CMAKE_BINARY_DIR} ${host_script})
set_tests_properties(windows_hosts_install PROPERTIES FIXTURES_SETUP windows_hosts_prefix)
add_test(NAME windows_hosts_linux_records COMMAND ${host_test} -DSTEP=cases ${host_script})
# A build of the library and the tool: on two cores it takes minutes.
set_tests_properties(windows_hosts_linux_records PROPERTIES FIXTURES_SETUP windows_hosts_cases
  TIMEOUT 900)

add_test(NAME installed_dll_is_stripped_with_a_debug_link
  COMMAND ${CMAKE_COMMAND} -DBINARY=${hosts}/prefix/bin/fwdesc.dll
          -DFUNCTION=getFirmwareDescription -DOBJDUMP=${FWDESC_OBJDUMP}
          -DGDB=${FWDESC_GDB} -P ${PROJECT_SOURCE_DIR}/windows/check_debug_link.cmake)
set_tests_properties(installed_dll_is_stripped_with_a_debug_link
  PROPERTIES FIXTURES_REQUIRED windows_hosts_prefix)

set(msvc_tools -DCLANG=${FWDESC_CLANG} -DLLD_LINK=${FWDESC_LLD_LINK}
    -DLLVM_DLLTOOL=${FWDESC_LLVM_DLLTOOL})
set(host_tests mingw_host_links_through_cmake_package)
add_test(NAME mingw_host_links_through_cmake_package
         COMMAND ${host_test} -DSTEP=mingw ${host_script})
add_test(NAME msvc_host_links_fwdesc_lib
         COMMAND ${host_test} -DSTEP=msvc -DVARIANT=cdecl ${msvc_tools} ${host_script})
list(APPEND host_tests msvc_host_links_fwdesc_lib)
if(FWDESC_WINDOWS_ARCH STREQUAL "x86")
  # A host whose default convention is stdcall (/Gz) still calls the
  # DLL's cdecl function.
  add_test(NAME msvc_host_links_fwdesc_lib_stdcall_default
           COMMAND ${host_test} -DSTEP=msvc -DVARIANT=stdcall ${msvc_tools} ${host_script})
  add_test(NAME msvc_host_loads_at_run_time_stdcall_default
           COMMAND ${host_test} -DSTEP=msvc -DVARIANT=loading ${msvc_tools} ${host_script})
  list(APPEND host_tests msvc_host_links_fwdesc_lib_stdcall_default
       msvc_host_loads_at_run_time_stdcall_default)
else()
  # x64 has one convention: the host calls through the import library's
  # thunk without dllimport, or loads the DLL.
  add_test(NAME msvc_host_links_fwdesc_lib_without_dllimport
           COMMAND ${host_test} -DSTEP=msvc -DVARIANT=plain ${msvc_tools} ${host_script})
  add_test(NAME msvc_host_loads_at_run_time
           COMMAND ${host_test} -DSTEP=msvc -DVARIANT=loading ${msvc_tools} ${host_script})
  list(APPEND host_tests msvc_host_links_fwdesc_lib_without_dllimport msvc_host_loads_at_run_time)
endif()
set_tests_properties(${host_tests}
  PROPERTIES FIXTURES_REQUIRED "windows_hosts_prefix;windows_hosts_cases")

# Signing when installing, with a throwaway certificate.
find_program(FWDESC_OPENSSL NAMES openssl)
find_program(FWDESC_OSSLSIGNCODE NAMES osslsigncode)
if(FWDESC_INSTALL)
  add_test(NAME install_signs_the_dll_and_tool
    COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DUNSIGNED=${hosts}/prefix
            -DWORK=${CMAKE_BINARY_DIR}/signing -DOPENSSL=${FWDESC_OPENSSL}
            -DOSSLSIGNCODE=${FWDESC_OSSLSIGNCODE} -DTOOL=${FWDESC_BUILD_TOOL}
            -P ${PROJECT_SOURCE_DIR}/windows/signing_test.cmake)
  set_tests_properties(install_signs_the_dll_and_tool PROPERTIES FIXTURES_REQUIRED windows_hosts_prefix)
endif()

add_test(NAME readme_shows_compiled_host_code
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}
          -P ${PROJECT_SOURCE_DIR}/windows/check_readme_snippets.cmake)

if(FWDESC_BUILD_TOOL)
  # The installed tool: stripped, its debug information beside it, and a
  # tree without what only Unix-like systems use.
  add_test(NAME installed_tool_is_stripped_with_a_debug_link
    COMMAND ${CMAKE_COMMAND} -DBINARY=${hosts}/prefix/bin/fwdesc.exe -DFUNCTION=main
            -DOBJDUMP=${FWDESC_OBJDUMP} -DGDB=${FWDESC_GDB}
            -P ${PROJECT_SOURCE_DIR}/windows/check_debug_link.cmake)
  add_test(NAME windows_install_holds_no_unix_files
    COMMAND ${CMAKE_COMMAND} -DPREFIX=${hosts}/prefix
            -P ${PROJECT_SOURCE_DIR}/windows/check_install_tree.cmake)
  set_tests_properties(installed_tool_is_stripped_with_a_debug_link windows_install_holds_no_unix_files
    PROPERTIES FIXTURES_REQUIRED windows_hosts_prefix)

  # describe, --json, check and build on the samples, under wine, give
  # what the Linux tool gives.
  add_test(NAME tool_agrees_with_the_linux_tool
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:fwdesc_tool> -DWINE=${FWDESC_WINE}
            -DLINUX_TOOL=${FWDESC_WINDOWS_LINUX_BUILD}/tool/fwdesc -DSOURCE=${PROJECT_SOURCE_DIR}
            -DWORK=${CMAKE_BINARY_DIR}/tool-agreement
            -P ${PROJECT_SOURCE_DIR}/windows/tool_agreement_test.cmake)
  set_tests_properties(tool_agrees_with_the_linux_tool PROPERTIES
    FIXTURES_REQUIRED windows_hosts_cases)
endif()
