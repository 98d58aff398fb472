# CLI11 and nlohmann-json, which the tool and its tests use: header-only,
# found through their CMake packages (Debian: libcli11-dev,
# nlohmann-json3-dev), as CLI11::CLI11 and nlohmann_json::nlohmann_json.
#
# A cross build finds them on the build machine: being header-only they fit
# any target, but their include directory is the build machine's
# /usr/include, whose C library headers must not take the place of the
# cross compiler's. There the packages' directories are searched after
# the compiler's own (-idirafter), never before them.
if(CMAKE_CROSSCOMPILING)
  find_package(CLI11 2 CONFIG REQUIRED CMAKE_FIND_ROOT_PATH_BOTH)
  find_package(nlohmann_json 3 CONFIG REQUIRED CMAKE_FIND_ROOT_PATH_BOTH)
  foreach(package CLI11::CLI11 nlohmann_json::nlohmann_json)
    get_target_property(dirs ${package} INTERFACE_INCLUDE_DIRECTORIES)
    set_property(TARGET ${package} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "")
    foreach(dir IN LISTS dirs)
      set_property(TARGET ${package} APPEND PROPERTY INTERFACE_COMPILE_OPTIONS "SHELL:-idirafter ${dir}")
    endforeach()
  endforeach()
else()
  find_package(CLI11 2 CONFIG REQUIRED)
  find_package(nlohmann_json 3 CONFIG REQUIRED)
endif()
