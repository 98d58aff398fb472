# The Windows DLL, 32-bit (x86) or 64-bit (x64) as the toolchain builds:
# exactly one export, the decorated name at ordinal 1 (fwdesc.def), and
# imports from system DLLs only: the compiler's runtime libraries are
# linked in.

# The Windows compiler's decorated name of
#   int __cdecl getFirmwareDescription(char*, fwHdr*)
# differs by architecture: 64-bit pointers are marked E (__ptr64).
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(FWDESC_WINDOWS_ARCH x64)
  set(FWDESC_DLL_EXPORT "?getFirmwareDescription@@YAHPEADPEAUfwHdr@@@Z")
  set(FWDESC_LLVM_DLLTOOL_MACHINE i386:x86-64)
else()
  set(FWDESC_WINDOWS_ARCH x86)
  set(FWDESC_DLL_EXPORT "?getFirmwareDescription@@YAHPADPAUfwHdr@@@Z")
  set(FWDESC_LLVM_DLLTOOL_MACHINE i386)
endif()
foreach(def fwdesc fwdesc-import-mingw fwdesc-import-msvc)
  configure_file(${PROJECT_SOURCE_DIR}/windows/${def}.def.in ${PROJECT_BINARY_DIR}/${def}.def @ONLY)
endforeach()

enable_language(RC)
# fwdesc_add_version_resource(TARGET FILE TYPE): the version resource of
# FILE (fwdesc.dll, fwdesc.exe), of file type TYPE (VFT_DLL, VFT_APP).
function(fwdesc_add_version_resource target file type)
  set(FWDESC_RC_FILE_NAME ${file})
  set(FWDESC_RC_FILE_TYPE ${type})
  configure_file(${PROJECT_SOURCE_DIR}/windows/version.rc.in ${PROJECT_BINARY_DIR}/${file}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/${file}_version.rc)
endfunction()
fwdesc_add_version_resource(fwdesc fwdesc.dll VFT_DLL)
target_sources(fwdesc PRIVATE ${PROJECT_SOURCE_DIR}/windows/dll_main.cpp
                              ${PROJECT_BINARY_DIR}/fwdesc.def)
set_target_properties(fwdesc PROPERTIES PREFIX "" OUTPUT_NAME fwdesc)
# Hosts that link an import library through the CMake package import the
# function with __declspec(dllimport).
target_compile_definitions(fwdesc INTERFACE FWDESC_DLL)

find_program(FWDESC_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool PATHS /usr/lib/llvm-14/bin)
foreach(tool CMAKE_OBJCOPY CMAKE_DLLTOOL FWDESC_LLVM_DLLTOOL)
  if(NOT ${tool})
    message(FATAL_ERROR "${tool} not found (Debian: binutils-mingw-w64-i686 or "
                        "binutils-mingw-w64-x86-64, llvm-14)")
  endif()
endforeach()

# fwdesc_split_debug_file(TARGET FILE): after the link, the program or DLL
# loses its debug sections and symbols, which go to FILE.debug beside it;
# its debug link names that file, where gdb and objdump look. Both are
# installed into bin/.
function(fwdesc_split_debug_file target file)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${file}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${file}.debug ${file}
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    BYPRODUCTS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${file}.debug
    VERBATIM)
  if(FWDESC_INSTALL)
    install(FILES $<TARGET_FILE_DIR:${target}>/${file}.debug DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()

fwdesc_split_debug_file(fwdesc fwdesc.dll)
# The import libraries are made from the host-side module definitions, not
# taken from the linker: those name the export with an extra leading
# underscore on x86, and know nothing of the MinGW symbol's alias.
set(FWDESC_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/fwdesc.lib)
add_custom_command(TARGET fwdesc POST_BUILD
  COMMAND ${CMAKE_DLLTOOL} -d ${PROJECT_BINARY_DIR}/fwdesc-import-mingw.def
          -l $<TARGET_LINKER_FILE:fwdesc>
  COMMAND ${FWDESC_LLVM_DLLTOOL} -m ${FWDESC_LLVM_DLLTOOL_MACHINE}
          -d ${PROJECT_BINARY_DIR}/fwdesc-import-msvc.def -l ${FWDESC_MSVC_IMPORT_LIBRARY}
  BYPRODUCTS ${FWDESC_MSVC_IMPORT_LIBRARY}
  VERBATIM)
set_property(TARGET fwdesc APPEND PROPERTY LINK_DEPENDS
  ${PROJECT_BINARY_DIR}/fwdesc-import-mingw.def
  ${PROJECT_BINARY_DIR}/fwdesc-import-msvc.def)
if(FWDESC_INSTALL)
  install(FILES ${FWDESC_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

if(FWDESC_BUILD_TESTS)
  enable_testing()
  find_program(FWDESC_OBJDUMP NAMES ${CMAKE_OBJDUMP} objdump)
  add_test(NAME dll_export_and_import_tables
    COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:fwdesc> -DOBJDUMP=${FWDESC_OBJDUMP}
            -DARCH=${FWDESC_WINDOWS_ARCH}
            -P ${PROJECT_SOURCE_DIR}/windows/check_dll_tables.cmake)
endif()
