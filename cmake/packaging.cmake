# The Debian packages: cpack in a build configured with
# CMAKE_INSTALL_PREFIX=/usr (preset "deb") makes one package of each install
# component, split as Debian's policy splits a library:
#
#   component    package          holds
#   library      libfwdesc1       libfwdesc.so.1 with its symbols and shlibs files
#   development  libfwdesc-dev    fwdesc.h, libfwdesc.so, libfwdesc.a, the CMake
#                                 package and fwdesc.pc
#   tool         fwdesc           the tool, its manual page, bash completion and
#                                 the JSON Schema of a describe line
#   python       python3-fwdesc   the module and the census for /usr/bin/python3
#                                 (with FWDESC_BUILD_PYTHON and
#                                 FWDESC_PYTHON_INSTALL_DIR=lib/python3/dist-packages)
#
# Each has the machine-readable copyright file and the changelog in its
# documentation folder. Included by the top-level CMakeLists.txt when fwdesc
# is the top-level project and FWDESC_INSTALL is on.

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "fwdesc: for the Debian packages configure with CMAKE_INSTALL_PREFIX=/usr "
    "(preset deb): the libraries' directory follows the prefix")
endif()

set(FWDESC_PACKAGE_CONTACT "fwdesc developers <fwdesc@fwdesc.example>" CACHE STRING
  "The Debian packages' maintainer, name <address>")
# The packaging's own revision of one upstream version: packages built from
# the same sources in another way take the next one.
set(FWDESC_DEBIAN_REVISION 1 CACHE STRING "The Debian revision of the packages' version")
set(FWDESC_DEBIAN_VERSION ${PROJECT_VERSION}-${FWDESC_DEBIAN_REVISION})
set(FWDESC_LIBRARY_PACKAGE libfwdesc${PROJECT_VERSION_MAJOR})
# Up to 1.0.0 one package, fwdesc, held the library, the development files
# and the tool; the packages that now hold its library and development
# files take them over from it (the tool stays in fwdesc).
set(FWDESC_ONE_PACKAGE_BEFORE "fwdesc (<< 1.0.0-1~)")

set(FWDESC_DEBIAN_BUILD ${PROJECT_BINARY_DIR}/debian)

# The copyright file, in Debian's machine-readable format, from LICENSE:
# its copyright line, and its terms as one paragraph of the format (lines
# indented by a space, a blank line as " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE FWDESC_LICENSE)
if(NOT FWDESC_LICENSE MATCHES "\nCopyright \\(c\\) ([^\n]+)\n+(Permission .*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no copyright line followed by the terms")
endif()
set(FWDESC_COPYRIGHT "${CMAKE_MATCH_1}")
string(REPLACE "\n" "\n " FWDESC_LICENSE_TERMS " ${CMAKE_MATCH_2}")
string(REPLACE "\n \n" "\n .\n" FWDESC_LICENSE_TERMS "${FWDESC_LICENSE_TERMS}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${FWDESC_DEBIAN_BUILD}/copyright @ONLY)

# The changelog (changelog.Debian.gz: the version has a Debian revision).
set(FWDESC_CHANGELOG ${FWDESC_DEBIAN_BUILD}/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${FWDESC_CHANGELOG} @ONLY)
find_program(FWDESC_GZIP gzip REQUIRED)
# -n: no name or time stamp inside, the same bytes on every build.
add_custom_command(OUTPUT ${FWDESC_CHANGELOG}.gz
  COMMAND ${FWDESC_GZIP} -9nc ${FWDESC_CHANGELOG} > ${FWDESC_CHANGELOG}.gz
  DEPENDS ${FWDESC_CHANGELOG}
  COMMENT "Compressing the packages' changelog")
add_custom_target(fwdesc_changelog ALL DEPENDS ${FWDESC_CHANGELOG}.gz)

# The library package's symbols file (the one exported symbol, with the
# first version that had it) and shlibs file.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/symbols.in ${FWDESC_DEBIAN_BUILD}/symbols @ONLY)
file(WRITE ${FWDESC_DEBIAN_BUILD}/shlibs
  "libfwdesc ${PROJECT_VERSION_MAJOR} ${FWDESC_LIBRARY_PACKAGE} (>= ${PROJECT_VERSION})\n")

# fwdesc_debian_package(COMPONENT PACKAGE SECTION DESCRIPTION): the package
# made of COMPONENT, its documentation folder, and its control fields; the
# description's first line is the summary.
set(FWDESC_DEBIAN_COMPONENTS)
function(fwdesc_debian_package component package section description)
  string(TOUPPER ${component} var)
  set(CPACK_DEBIAN_${var}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${var}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_DEBIAN_${var}_DESCRIPTION "${description}" PARENT_SCOPE)
  # Installed for the package only, not by a plain cmake --install.
  install(FILES ${FWDESC_DEBIAN_BUILD}/copyright ${FWDESC_CHANGELOG}.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  set(FWDESC_DEBIAN_COMPONENTS ${FWDESC_DEBIAN_COMPONENTS} ${component} PARENT_SCOPE)
endfunction()

set(FWDESC_ABOUT "The library's one function, getFirmwareDescription, reads a file, decides
which of three image kinds it holds (named, sectioned, fixed-header), fills
a record with the image's product code, versions and texts, verifies its
integrity and returns a status.")

fwdesc_debian_package(library ${FWDESC_LIBRARY_PACKAGE} libs
"library that describes firmware image files
${FWDESC_ABOUT}

This package holds the shared library.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_BREAKS "${FWDESC_ONE_PACKAGE_BEFORE}")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_REPLACES "${FWDESC_ONE_PACKAGE_BEFORE}")
# The dynamic linker's cache is refreshed by libc-bin's ldconfig trigger.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${FWDESC_DEBIAN_BUILD}/symbols ${FWDESC_DEBIAN_BUILD}/shlibs
  ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/libfwdesc.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${FWDESC_LIBRARY_PACKAGE}
  COMPONENT library EXCLUDE_FROM_ALL)

fwdesc_debian_package(development libfwdesc-dev libdevel
"library that describes firmware image files (development files)
${FWDESC_ABOUT}

This package holds the C++ header, the static library, the CMake package
(find_package(fwdesc)) and the pkg-config file.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${FWDESC_LIBRARY_PACKAGE} (= ${FWDESC_DEBIAN_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_BREAKS "${FWDESC_ONE_PACKAGE_BEFORE}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_REPLACES "${FWDESC_ONE_PACKAGE_BEFORE}")

if(FWDESC_BUILD_TOOL)
  fwdesc_debian_package(tool fwdesc utils
"tells what a firmware image file is
The fwdesc tool reads firmware image files of three kinds (named,
sectioned, fixed-header) and tells their kind, product code, versions and
texts and whether their integrity checks hold, to people as text and to
scripts as JSON lines. It checks files against a recorded manifest, writes
an HTML report of an archive and builds test images.")
endif()

# The module for Debian's python3: an extension for one Python version,
# installed where /usr/bin/python3 looks.
if(FWDESC_BUILD_PYTHON)
  if(FWDESC_PYTHON_INSTALL_DIR STREQUAL "lib/python3/dist-packages")
    find_package(Python 3 REQUIRED COMPONENTS Interpreter)
    set(python ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR})
    math(EXPR next_minor "${Python_VERSION_MINOR} + 1")
    fwdesc_debian_package(python python3-fwdesc python
"tells what a firmware image file is (Python 3 module)
The module fwdesc binds the library for Python: describe, describe_many
and sections give the fields of the fwdesc tool's JSON line for a file,
and python3 -m fwdesc.census describes a whole archive on Dask.")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${python}~), python3 (<< ${Python_VERSION_MAJOR}.${next_minor})")
    # What the census uses: Dask and its distributed scheduler, pandas, and
    # the PostgreSQL driver for its database output.
    set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS
      "python3-dask, python3-distributed, python3-pandas, python3-psycopg2")
    # Byte-compiled on installing, the compiled files removed on removal.
    set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/cmake/debian/python3-fwdesc/postinst
      ${PROJECT_SOURCE_DIR}/cmake/debian/python3-fwdesc/prerm)
  else()
    message(STATUS "fwdesc: no python3-fwdesc package: FWDESC_PYTHON_INSTALL_DIR is not "
      "lib/python3/dist-packages (preset deb)")
  endif()
endif()

set(CPACK_PACKAGE_NAME fwdesc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description begins with its own summary; CPack puts this
# one above them all unless it is CPack's default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_CONTACT "${FWDESC_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL ${FWDESC_DEBIAN_COMPONENTS})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FWDESC_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE fwdesc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on the libraries the binaries link, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
