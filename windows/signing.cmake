# Authenticode signatures (SHA-256) on the installed DLL and tool, made by
# osslsigncode (Debian: osslsigncode) when installing, and so when
# packaging from an install. Unsigned unless a key is given:
#   -DFWDESC_SIGN_PKCS12=FILE   the PKCS#12 file with the code-signing
#                               certificate, its chain and its key
# when configuring, or on the install script's command line
# (cmake -DFWDESC_SIGN_PKCS12=FILE -P cmake_install.cmake). The file's
# password comes from the environment, FWDESC_SIGN_PASSWORD, never from
# the command line or the cache.
set(FWDESC_SIGN_PKCS12 "" CACHE FILEPATH
  "PKCS#12 file to sign the installed DLL and tool with (password: FWDESC_SIGN_PASSWORD)")
find_program(FWDESC_OSSLSIGNCODE NAMES osslsigncode)

# fwdesc_install_signed(TARGET TYPE COMPONENT): installs TARGET's file
# into the binary directory (windows/sign_installed.cmake), signed when a
# key is given. TYPE is file(INSTALL)'s: SHARED_LIBRARY or EXECUTABLE.
# The install script may name another osslsigncode (FWDESC_OSSLSIGNCODE).
function(fwdesc_install_signed target type component)
  install(CODE "
set(FWDESC_SIGN_CONFIGURED_PKCS12 [[${FWDESC_SIGN_PKCS12}]])
if(NOT DEFINED FWDESC_OSSLSIGNCODE)
  set(FWDESC_OSSLSIGNCODE [[${FWDESC_OSSLSIGNCODE}]])
endif()
set(FWDESC_SIGNED_FILE [[$<TARGET_FILE:${target}>]])
set(FWDESC_SIGNED_TYPE ${type})
set(FWDESC_SIGNED_DESTINATION [[${CMAKE_INSTALL_BINDIR}]])
include([[${PROJECT_SOURCE_DIR}/windows/sign_installed.cmake]])
" COMPONENT ${component})
endfunction()

fwdesc_install_signed(fwdesc SHARED_LIBRARY library)
if(FWDESC_BUILD_TOOL)
  fwdesc_install_signed(fwdesc_tool EXECUTABLE tool)
endif()
