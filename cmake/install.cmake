# Install rules of the library: header, shared and static library, the CMake
# package (fwdesc::fwdesc, fwdesc::fwdesc_static) and fwdesc.pc. Included by
# the top-level CMakeLists.txt when FWDESC_INSTALL is on.
#
# Two install components, the two packages a library is split into: library
# (what programs need at run time: libfwdesc.so.1, the DLL) and development
# (what building against it needs: the header, the libfwdesc.so link, the
# static and import libraries, the CMake package and fwdesc.pc).
include(CMakePackageConfigHelpers)

# The licence, as an SPDX identifier, for whoever reads the package's
# metadata (the variable CMake's project(SPDX_LICENSE) gives).
set(FWDESC_SPDX_LICENSE MIT)

set(FWDESC_RUNTIME_COMPONENT COMPONENT library)
if(WIN32)
  # The DLL is installed by windows/signing.cmake, signed when a key is
  # given; this rule only says where, for the exported targets.
  set(FWDESC_RUNTIME_COMPONENT COMPONENT unsigned_dll EXCLUDE_FROM_ALL)
endif()
install(TARGETS fwdesc fwdesc_static EXPORT fwdescTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ${FWDESC_RUNTIME_COMPONENT}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT fwdescTargets NAMESPACE fwdesc::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/fwdesc COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/fwdescConfig.cmake.in
  ${PROJECT_BINARY_DIR}/fwdescConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/fwdesc)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fwdescConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fwdescConfig.cmake
  ${PROJECT_BINARY_DIR}/fwdescConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/fwdesc COMPONENT development)

# pkg-config: the static library needs the C++ runtime (operator new,
# exceptions, guarded statics) and nothing else beyond the C library; a C++
# compiler driver links it anyway, named here for any other driver.
# Windows hosts find fwdesc through the CMake package or the import
# libraries, not pkg-config.
if(NOT WIN32)
  file(RELATIVE_PATH FWDESC_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
  set(FWDESC_PC_LIBS_PRIVATE "")
  if(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$" AND NOT APPLE)
    set(FWDESC_PC_LIBS_PRIVATE "-lstdc++")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/fwdesc.pc.in ${PROJECT_BINARY_DIR}/fwdesc.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/fwdesc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endif()
