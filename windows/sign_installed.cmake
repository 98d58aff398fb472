# Run by the install script (windows/signing.cmake): signs each of
# FWDESC_SIGNED_FILES under the install prefix with the key of
# FWDESC_SIGN_PKCS12 (given to the install script) or else of
# FWDESC_SIGN_CONFIGURED_PKCS12; nothing when neither names one.
if(NOT DEFINED FWDESC_SIGN_PKCS12)
  set(FWDESC_SIGN_PKCS12 "${FWDESC_SIGN_CONFIGURED_PKCS12}")
endif()
if(FWDESC_SIGN_PKCS12 STREQUAL "")
  return()
endif()
if(NOT FWDESC_OSSLSIGNCODE OR NOT EXISTS "${FWDESC_OSSLSIGNCODE}")
  message(FATAL_ERROR "signing needs osslsigncode (Debian: osslsigncode); configure again once it is installed")
endif()
if(NOT EXISTS "${FWDESC_SIGN_PKCS12}")
  message(FATAL_ERROR "no signing key file ${FWDESC_SIGN_PKCS12}")
endif()
if(NOT DEFINED ENV{FWDESC_SIGN_PASSWORD})
  message(FATAL_ERROR "FWDESC_SIGN_PASSWORD is not set: the environment gives the password of ${FWDESC_SIGN_PKCS12}")
endif()

foreach(relative IN LISTS FWDESC_SIGNED_FILES)
  set(file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${relative}")
  # A file installed before and left as it was still has its signature.
  execute_process(COMMAND "${FWDESC_OSSLSIGNCODE}" remove-signature -in "${file}" -out "${file}.unsigned"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    file(RENAME "${file}.unsigned" "${file}")
  else()
    file(REMOVE "${file}.unsigned")
  endif()
  # The password reaches osslsigncode through a pipe from the shell's own
  # printf: it shows in no process's arguments.
  execute_process(
    COMMAND sh -c "printf %s \"$FWDESC_SIGN_PASSWORD\" | \"$0\" sign -pkcs12 \"$1\" -readpass /dev/stdin -h sha256 -n fwdesc -in \"$2\" -out \"$2.signed\""
            "${FWDESC_OSSLSIGNCODE}" "${FWDESC_SIGN_PKCS12}" "${file}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    file(REMOVE "${file}.signed")
    message(FATAL_ERROR "osslsigncode could not sign ${file}:\n${out}")
  endif()
  file(RENAME "${file}.signed" "${file}")
  message(STATUS "Signed: ${file}")
endforeach()
