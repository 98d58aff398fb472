# The Debian package: cpack -G DEB in a build configured with
# CMAKE_INSTALL_PREFIX=/usr (preset "deb") makes fwdesc_VERSION_ARCH.deb of
# whatever cmake --install installs: shared library, header, CMake package,
# pkg-config file, tool and its documentation. Included by the top-level
# CMakeLists.txt when fwdesc is the top-level project and FWDESC_INSTALL is on.

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "fwdesc: for the Debian package configure with CMAKE_INSTALL_PREFIX=/usr "
    "(preset deb): the libraries' directory follows the prefix")
endif()

# Every Debian package has a copyright file and a changelog in its doc folder.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/fwdesc)
set(FWDESC_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${FWDESC_CHANGELOG} @ONLY)
find_program(FWDESC_GZIP gzip)
if(FWDESC_GZIP)
  # -n: no name or time stamp inside, the same bytes on every build.
  add_custom_command(OUTPUT ${FWDESC_CHANGELOG}.gz
    COMMAND ${FWDESC_GZIP} -9nc ${FWDESC_CHANGELOG} > ${FWDESC_CHANGELOG}.gz
    DEPENDS ${FWDESC_CHANGELOG}
    COMMENT "Compressing the package's changelog")
  add_custom_target(fwdesc_changelog ALL DEPENDS ${FWDESC_CHANGELOG}.gz)
  install(FILES ${FWDESC_CHANGELOG}.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/fwdesc)
endif()

set(CPACK_PACKAGE_NAME fwdesc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "library and tool that describe firmware image files")
set(FWDESC_PACKAGE_CONTACT "fwdesc developers <fwdesc@fwdesc.example>" CACHE STRING
  "The Debian package's maintainer, name <address>")
set(CPACK_PACKAGE_CONTACT "${FWDESC_PACKAGE_CONTACT}")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The library's one function, getFirmwareDescription, reads a file, decides
which of three image kinds it holds (named, sectioned, fixed-header), fills
a record with the image's product code, versions and texts, verifies its
integrity and returns a status. The fwdesc tool gives the same answers to
people and scripts, as text or JSON, and builds test images.

This package holds the shared and static library, the C++ header, the
CMake package and pkg-config file, and the tool.")
# Dependencies found by dpkg-shlibdeps; a shlibs file for packages built
# against this one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The dynamic linker's cache is refreshed by dpkg's ldconfig trigger (CPack's
# maintainer scripts call ldconfig too).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
