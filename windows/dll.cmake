# The 32-bit Windows DLL: exactly one export, by the decorated name at
# ordinal 1 (fwdesc.def), and imports from system DLLs only: the compiler's
# runtime libraries are linked in.
enable_language(RC)
configure_file(${PROJECT_SOURCE_DIR}/windows/version.rc.in ${PROJECT_BINARY_DIR}/fwdesc_version.rc @ONLY)
target_sources(fwdesc PRIVATE ${PROJECT_SOURCE_DIR}/windows/dll_main.cpp
                              ${PROJECT_SOURCE_DIR}/windows/fwdesc.def
                              ${PROJECT_BINARY_DIR}/fwdesc_version.rc)
set_target_properties(fwdesc PROPERTIES PREFIX "" OUTPUT_NAME fwdesc)
# Hosts that link an import library through the CMake package import the
# function with __declspec(dllimport).
target_compile_definitions(fwdesc INTERFACE FWDESC_DLL)

find_program(FWDESC_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool PATHS /usr/lib/llvm-14/bin)
foreach(tool CMAKE_OBJCOPY CMAKE_DLLTOOL FWDESC_LLVM_DLLTOOL)
  if(NOT ${tool})
    message(FATAL_ERROR "${tool} not found (Debian: binutils-mingw-w64-i686, llvm-14)")
  endif()
endforeach()

# After the link:
# - the DLL loses its debug sections, which go to fwdesc.dll.debug beside
#   it; the DLL's debug link names that file, where gdb and objdump look;
# - the import libraries are made from the host-side module definitions,
#   not taken from the linker: those name the export with an extra leading
#   underscore, and know nothing of the MinGW symbol's alias.
set(FWDESC_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/fwdesc.lib)
set(FWDESC_DLL_DEBUG_FILE ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/fwdesc.dll.debug)
add_custom_command(TARGET fwdesc POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug fwdesc.dll fwdesc.dll.debug
  COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=fwdesc.dll.debug fwdesc.dll
  COMMAND ${CMAKE_DLLTOOL} -d ${PROJECT_SOURCE_DIR}/windows/fwdesc-import-mingw.def
          -l $<TARGET_LINKER_FILE:fwdesc>
  COMMAND ${FWDESC_LLVM_DLLTOOL} -m i386 -d ${PROJECT_SOURCE_DIR}/windows/fwdesc-import-msvc.def
          -l ${FWDESC_MSVC_IMPORT_LIBRARY}
  WORKING_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  BYPRODUCTS ${FWDESC_DLL_DEBUG_FILE} ${FWDESC_MSVC_IMPORT_LIBRARY}
  VERBATIM)
set_property(TARGET fwdesc APPEND PROPERTY LINK_DEPENDS
  ${PROJECT_SOURCE_DIR}/windows/fwdesc-import-mingw.def
  ${PROJECT_SOURCE_DIR}/windows/fwdesc-import-msvc.def)
install(FILES ${FWDESC_DLL_DEBUG_FILE} DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${FWDESC_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})

if(FWDESC_BUILD_TESTS)
  enable_testing()
  find_program(FWDESC_OBJDUMP NAMES ${CMAKE_OBJDUMP} i686-w64-mingw32-objdump objdump)
  add_test(NAME dll_export_and_import_tables
    COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:fwdesc> -DOBJDUMP=${FWDESC_OBJDUMP}
            -P ${PROJECT_SOURCE_DIR}/windows/check_dll_tables.cmake)
endif()
