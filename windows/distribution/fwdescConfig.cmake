# The CMake package of the Windows distribution, for 32-bit and 64-bit
# hosts alike: fwdesc::fwdesc is the DLL of x86/bin/ or of x64/bin/, as the
# host's pointer size asks, with the import library of the host's compiler
# (fwdesc.lib for MSVC and clang-cl, libfwdesc.dll.a for MinGW-w64) and
# the header of include/. Linking it defines FWDESC_DLL, which declares
# the function __declspec(dllimport).
get_filename_component(_fwdesc_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(fwdesc_ARCH x64)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(fwdesc_ARCH x86)
else()
  set(fwdesc_FOUND FALSE)
  set(fwdesc_NOT_FOUND_MESSAGE "fwdesc: the host's pointer size is unknown: enable C or C++ first")
  return()
endif()

if(MSVC OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC"
   OR CMAKE_CXX_COMPILER_TARGET MATCHES "-msvc$" OR CMAKE_C_COMPILER_TARGET MATCHES "-msvc$")
  set(_fwdesc_import_library fwdesc.lib)
else()
  set(_fwdesc_import_library libfwdesc.dll.a)
endif()

if(NOT TARGET fwdesc::fwdesc)
  add_library(fwdesc::fwdesc SHARED IMPORTED)
  set_target_properties(fwdesc::fwdesc PROPERTIES
    IMPORTED_LOCATION "${_fwdesc_root}/${fwdesc_ARCH}/bin/fwdesc.dll"
    IMPORTED_IMPLIB "${_fwdesc_root}/${fwdesc_ARCH}/lib/${_fwdesc_import_library}"
    INTERFACE_INCLUDE_DIRECTORIES "${_fwdesc_root}/include"
    INTERFACE_COMPILE_DEFINITIONS FWDESC_DLL)
endif()
unset(_fwdesc_root)
unset(_fwdesc_import_library)
