# Windows tests beyond the suite and the loader test (included from
# tests/CMakeLists.txt when cross-building): the DLL's version resource,
# the installed DLL's debug link, and hosts built the three ways Windows
# hosts are built, linked against the installed tree, each run on images
# of every kind and status and compared with the Linux build's records.

# The version resource, read back through the loader as Windows does.
add_executable(fwdesc_dll_identity_tests ${PROJECT_SOURCE_DIR}/windows/version_resource_test.cpp)
target_include_directories(fwdesc_dll_identity_tests PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(fwdesc_dll_identity_tests PRIVATE GTest::gtest_main version fwdesc_program_options)
target_compile_options(fwdesc_dll_identity_tests PRIVATE ${FWDESC_WARNINGS})
add_dependencies(fwdesc_dll_identity_tests fwdesc)
gtest_discover_tests(fwdesc_dll_identity_tests DISCOVERY_MODE PRE_TEST)

find_program(FWDESC_CLANG NAMES clang-14 clang)
find_program(FWDESC_LLD_LINK NAMES lld-link-14 lld-link PATHS /usr/lib/llvm-14/bin)
find_program(FWDESC_GDB NAMES gdb)

set(hosts ${CMAKE_BINARY_DIR}/hosts)
set(host_test ${CMAKE_COMMAND} -DHOSTS=${hosts} -DSOURCE=${PROJECT_SOURCE_DIR}
    -DGENERATOR=${CMAKE_GENERATOR} -DWINE=${FWDESC_WINE})
set(host_script -P ${PROJECT_SOURCE_DIR}/windows/hosts/host_test.cmake)

add_test(NAME windows_hosts_install COMMAND ${host_test} -DSTEP=install
         -DBUILD=${CMAKE_BINARY_DIR} ${host_script})
set_tests_properties(windows_hosts_install PROPERTIES FIXTURES_SETUP windows_hosts_prefix)
add_test(NAME windows_hosts_linux_records COMMAND ${host_test} -DSTEP=cases ${host_script})
set_tests_properties(windows_hosts_linux_records PROPERTIES FIXTURES_SETUP windows_hosts_cases)

add_test(NAME installed_dll_is_stripped_with_a_debug_link
  COMMAND ${CMAKE_COMMAND} -DDLL=${hosts}/prefix/bin/fwdesc.dll -DOBJDUMP=${FWDESC_OBJDUMP}
          -DGDB=${FWDESC_GDB} -P ${PROJECT_SOURCE_DIR}/windows/check_debug_link.cmake)
set_tests_properties(installed_dll_is_stripped_with_a_debug_link
  PROPERTIES FIXTURES_REQUIRED windows_hosts_prefix)

set(msvc_tools -DCLANG=${FWDESC_CLANG} -DLLD_LINK=${FWDESC_LLD_LINK}
    -DLLVM_DLLTOOL=${FWDESC_LLVM_DLLTOOL})
add_test(NAME msvc_host_links_fwdesc_lib
         COMMAND ${host_test} -DSTEP=msvc -DVARIANT=cdecl ${msvc_tools} ${host_script})
add_test(NAME msvc_host_links_fwdesc_lib_stdcall_default
         COMMAND ${host_test} -DSTEP=msvc -DVARIANT=stdcall ${msvc_tools} ${host_script})
add_test(NAME msvc_host_loads_at_run_time_stdcall_default
         COMMAND ${host_test} -DSTEP=msvc -DVARIANT=loading ${msvc_tools} ${host_script})
add_test(NAME mingw_host_links_through_cmake_package
         COMMAND ${host_test} -DSTEP=mingw ${host_script})
set_tests_properties(msvc_host_links_fwdesc_lib msvc_host_links_fwdesc_lib_stdcall_default
  msvc_host_loads_at_run_time_stdcall_default mingw_host_links_through_cmake_package
  PROPERTIES FIXTURES_REQUIRED "windows_hosts_prefix;windows_hosts_cases")

add_test(NAME readme_shows_compiled_host_code
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}
          -P ${PROJECT_SOURCE_DIR}/windows/check_readme_snippets.cmake)
