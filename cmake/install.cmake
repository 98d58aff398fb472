# Install rules of the library: header, shared and static library, the CMake
# package (fwdesc::fwdesc, fwdesc::fwdesc_static) and fwdesc.pc. Included by
# the top-level CMakeLists.txt when FWDESC_INSTALL is on.
include(CMakePackageConfigHelpers)

install(TARGETS fwdesc fwdesc_static EXPORT fwdescTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT fwdescTargets NAMESPACE fwdesc::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/fwdesc)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/fwdescConfig.cmake.in
  ${PROJECT_BINARY_DIR}/fwdescConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/fwdesc)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fwdescConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fwdescConfig.cmake
  ${PROJECT_BINARY_DIR}/fwdescConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/fwdesc)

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
  install(FILES ${PROJECT_BINARY_DIR}/fwdesc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
