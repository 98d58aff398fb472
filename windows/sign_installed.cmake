# Run by the install script (windows/signing.cmake) for the DLL and for
# the tool: installs FWDESC_SIGNED_FILE, the build's file, into
# FWDESC_SIGNED_DESTINATION under the prefix, signed with the key of
# FWDESC_SIGN_PKCS12 (given to the install script) or else of
# FWDESC_SIGN_CONFIGURED_PKCS12, and as it is when neither names one.
# osslsigncode signs into a file of another name beside the destination,
# which takes the installed name only once it is signed: a failure leaves
# what was there before, signed or nothing, as it was.
get_filename_component(name "${FWDESC_SIGNED_FILE}" NAME)
set(directory "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${FWDESC_SIGNED_DESTINATION}")
if(NOT DEFINED FWDESC_SIGN_PKCS12)
  set(FWDESC_SIGN_PKCS12 "${FWDESC_SIGN_CONFIGURED_PKCS12}")
endif()
if(FWDESC_SIGN_PKCS12 STREQUAL "")
  file(INSTALL DESTINATION "${directory}" TYPE ${FWDESC_SIGNED_TYPE} FILES "${FWDESC_SIGNED_FILE}")
  return()
endif()

set(installed "${directory}/${name}")
set(kept "${FWDESC_SIGNED_DESTINATION}/${name} was not installed; what was there is as it was")
if(NOT FWDESC_OSSLSIGNCODE OR NOT EXISTS "${FWDESC_OSSLSIGNCODE}")
  message(FATAL_ERROR "signing needs osslsigncode (Debian: osslsigncode); configure again once it is installed. ${kept}")
endif()
if(NOT EXISTS "${FWDESC_SIGN_PKCS12}")
  message(FATAL_ERROR "no signing key file ${FWDESC_SIGN_PKCS12}. ${kept}")
endif()
if(NOT DEFINED ENV{FWDESC_SIGN_PASSWORD})
  message(FATAL_ERROR "FWDESC_SIGN_PASSWORD is not set: the environment gives the password of ${FWDESC_SIGN_PKCS12}. ${kept}")
endif()

file(MAKE_DIRECTORY "${directory}")
set(signed "${directory}/.${name}.signing")
file(REMOVE "${signed}")
# The password reaches osslsigncode through a pipe from the shell's own
# printf: it shows in no process's arguments.
execute_process(
  COMMAND sh -c "printf %s \"$FWDESC_SIGN_PASSWORD\" | \"$0\" sign -pkcs12 \"$1\" -readpass /dev/stdin -h sha256 -n fwdesc -in \"$2\" -out \"$3\""
          "${FWDESC_OSSLSIGNCODE}" "${FWDESC_SIGN_PKCS12}" "${FWDESC_SIGNED_FILE}" "${signed}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  file(REMOVE "${signed}")
  message(FATAL_ERROR "osslsigncode could not sign ${name}. ${kept}:\n${out}")
endif()
file(RENAME "${signed}" "${installed}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${installed}")
message(STATUS "Installing: ${installed} (signed)")
