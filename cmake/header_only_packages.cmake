# nlohmann-json, which the describing layer (and so the tool and the Python
# module) uses, and CLI11, which the tool uses: header-only, found through
# their CMake packages (Debian: nlohmann-json3-dev, libcli11-dev), as
# nlohmann_json::nlohmann_json and CLI11::CLI11. CLI11 only for the tool.
#
# A cross build finds them on the build machine: being header-only they fit
# any target, but their include directory is the build machine's
# /usr/include, whose C library headers must not take the place of the
# cross compiler's. There the packages' directories are searched after
# the compiler's own (-idirafter), never before them.
set(FWDESC_HEADER_ONLY_PACKAGES nlohmann_json::nlohmann_json)
if(CMAKE_CROSSCOMPILING)
  find_package(nlohmann_json 3 CONFIG REQUIRED CMAKE_FIND_ROOT_PATH_BOTH)
  if(FWDESC_BUILD_TOOL)
    find_package(CLI11 2 CONFIG REQUIRED CMAKE_FIND_ROOT_PATH_BOTH)
    list(APPEND FWDESC_HEADER_ONLY_PACKAGES CLI11::CLI11)
  endif()
  foreach(package IN LISTS FWDESC_HEADER_ONLY_PACKAGES)
    get_target_property(dirs ${package} INTERFACE_INCLUDE_DIRECTORIES)
    set_property(TARGET ${package} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "")
    foreach(dir IN LISTS dirs)
      set_property(TARGET ${package} APPEND PROPERTY INTERFACE_COMPILE_OPTIONS "SHELL:-idirafter ${dir}")
    endforeach()
  endforeach()
else()
  find_package(nlohmann_json 3 CONFIG REQUIRED)
  if(FWDESC_BUILD_TOOL)
    find_package(CLI11 2 CONFIG REQUIRED)
  endif()
endif()
