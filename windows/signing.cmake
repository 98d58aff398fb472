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
set(FWDESC_SIGNED_FILES ${CMAKE_INSTALL_BINDIR}/fwdesc.dll)
if(FWDESC_BUILD_TOOL)
  list(APPEND FWDESC_SIGNED_FILES ${CMAKE_INSTALL_BINDIR}/fwdesc.exe)
endif()
# Last of the install rules (those of the directories added before run
# first), so the files are in place.
install(CODE "
set(FWDESC_SIGN_CONFIGURED_PKCS12 [[${FWDESC_SIGN_PKCS12}]])
set(FWDESC_SIGNED_FILES [[${FWDESC_SIGNED_FILES}]])
set(FWDESC_OSSLSIGNCODE [[${FWDESC_OSSLSIGNCODE}]])
include([[${PROJECT_SOURCE_DIR}/windows/sign_installed.cmake]])
")
