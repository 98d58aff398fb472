# Signs an install with a throwaway code-signing certificate and checks
# the signatures: a root certificate and a code-signing one it issued,
# made by openssl; the build installed into a prefix of its own with that
# key (its password from the environment); osslsigncode verify, trusting
# only that root, accepts the DLL and the tool and refuses them unsigned
# (the default) and with one byte of the signed DLL changed. A signing
# that fails (a wrong password, none, osslsigncode failing) fails the
# install and leaves an empty prefix without the DLL and the tool, and a
# signed install with its signed files.
#   cmake -DBUILD=<cross build> -DUNSIGNED=<its install, made without a key>
#         -DWORK=<dir> -DOPENSSL=... -DOSSLSIGNCODE=... [-DTOOL=ON] -P signing_test.cmake
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/script_helpers.cmake)
require(BUILD UNSIGNED WORK OPENSSL OSSLSIGNCODE)
set(RUN_DIRECTORY ${WORK})
set(RUN_TIMEOUT 120)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# verify(FILE EXPECT): osslsigncode verify against the throwaway root;
# EXPECT is pass or fail.
function(verify file expect)
  execute_process(COMMAND ${OSSLSIGNCODE} verify -CAfile ${WORK}/root.pem -in ${file}
    TIMEOUT 120 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "pass" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "the signature of ${file} does not verify:\n${out}")
  elseif(expect STREQUAL "fail" AND rc EQUAL 0)
    message(FATAL_ERROR "osslsigncode verify accepts ${file}:\n${out}")
  endif()
  message(STATUS "verify ${file}: as expected: ${expect}")
endfunction()

# The throwaway root and the code-signing certificate it issues.
file(WRITE ${WORK}/root.cnf "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = fwdesc throwaway test root\n[ext]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n")
file(WRITE ${WORK}/signer.cnf "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = fwdesc throwaway test signer\n[ext]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\nextendedKeyUsage = codeSigning\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n")
run(${OPENSSL} req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 2
    -config root.cnf -extensions ext)
run(${OPENSSL} req -new -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -config signer.cnf)
run(${OPENSSL} x509 -req -in signer.csr -CA root.pem -CAkey root.key -CAcreateserial
    -out signer.pem -days 2 -extfile signer.cnf -extensions ext)
string(RANDOM LENGTH 12 signing_password)
set(ENV{FWDESC_SIGN_PASSWORD} "throwaway-${signing_password}")
set(signing_password "throwaway-${signing_password}")
run(${OPENSSL} pkcs12 -export -inkey signer.key -in signer.pem -certfile root.pem
    -out signer.p12 -passout env:FWDESC_SIGN_PASSWORD)

# The build's install script, given the key.
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${prefix} -DFWDESC_SIGN_PKCS12=${WORK}/signer.p12
    -P ${BUILD}/cmake_install.cmake)
set(signed bin/fwdesc.dll)
if(TOOL)
  list(APPEND signed bin/fwdesc.exe)
endif()
foreach(file IN LISTS signed)
  verify(${prefix}/${file} pass)
  verify(${UNSIGNED}/${file} fail)
endforeach()

# One byte of the signed DLL changed, a third into the file (its code).
set(changed ${WORK}/changed.dll)
file(COPY ${prefix}/bin/fwdesc.dll DESTINATION ${WORK}/copy)
file(RENAME ${WORK}/copy/fwdesc.dll ${changed})
file(SIZE ${changed} size)
math(EXPR at "${size} / 3")
file(READ ${changed} byte OFFSET ${at} LIMIT 1 HEX)
math(EXPR flipped "0x${byte} ^ 0x01" OUTPUT_FORMAT HEXADECIMAL)
string(SUBSTRING "${flipped}" 2 -1 flipped)
string(LENGTH "${flipped}" length)
if(length EQUAL 1)
  set(flipped "0${flipped}")
endif()
run(sh -c "printf \"\\\\$(printf %o 0x$1)\" | dd of=\"$0\" bs=1 seek=$2 conv=notrunc status=none"
    ${changed} ${flipped} ${at})
file(READ ${changed} after OFFSET ${at} LIMIT 1 HEX)
if(after STREQUAL byte)
  message(FATAL_ERROR "byte ${at} of ${changed} did not change")
endif()
verify(${changed} fail)

# A signing that fails fails the install, with the reason as its error,
# and leaves the DLL and the tool as they were: nothing over an empty
# prefix, the signed files over a signed install. It fails with a wrong
# password, with none, and with an osslsigncode that exits with an error
# after writing its output (the real one, run by a script that then
# fails).
set(failing_signer ${WORK}/failing-osslsigncode)
file(WRITE ${failing_signer} "#!/bin/sh\n\"${OSSLSIGNCODE}\" \"$@\"\necho 'osslsigncode: simulated failure' >&2\nexit 1\n")
execute_process(COMMAND chmod +x ${failing_signer})
file(COPY ${prefix}/bin DESTINATION ${WORK}/signed-before)
set(not_signed "osslsigncode could not sign fwdesc\\.dll\\. bin/fwdesc\\.dll was not installed; what was there is as it was")
foreach(failure wrong-password no-password failing-osslsigncode)
  set(password "wrong-${signing_password}")
  set(install_args)
  set(reason "${not_signed}")
  if(failure STREQUAL "no-password")
    set(reason "FWDESC_SIGN_PASSWORD is not set: the environment gives the password of [^ ]*signer\\.p12\\. bin/fwdesc\\.dll was not installed")
  elseif(failure STREQUAL "failing-osslsigncode")
    set(password "${signing_password}")
    set(install_args -DFWDESC_OSSLSIGNCODE=${failing_signer})
    string(APPEND reason ": .*simulated failure")
  endif()
  foreach(before empty signed)
    set(case ${WORK}/${failure}-over-${before})
    file(REMOVE_RECURSE ${case})
    file(MAKE_DIRECTORY ${case})
    if(before STREQUAL "signed")
      file(COPY ${WORK}/signed-before/bin DESTINATION ${case})
    endif()
    file(GLOB files_before RELATIVE ${case} ${case}/bin/*)
    if(failure STREQUAL "no-password")
      unset(ENV{FWDESC_SIGN_PASSWORD})
    else()
      set(ENV{FWDESC_SIGN_PASSWORD} "${password}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${case}
        -DFWDESC_SIGN_PKCS12=${WORK}/signer.p12 ${install_args} -P ${BUILD}/cmake_install.cmake
      TIMEOUT 120 RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    set(ENV{FWDESC_SIGN_PASSWORD} "${signing_password}")
    set(label "an install with ${failure} over an empty prefix")
    if(before STREQUAL "signed")
      set(label "an install with ${failure} over a signed one")
    endif()
    # CMake wraps its messages' lines.
    string(REGEX REPLACE "[ \n]+" " " flat "${err}")
    if(rc EQUAL 0 OR NOT flat MATCHES "CMake Error at [^ ]*sign_installed\\.cmake:[0-9]+ \\(message\\): ${reason}")
      message(FATAL_ERROR "${label} did not fail on the signing (${rc}):\n${err}")
    endif()
    foreach(file IN LISTS signed)
      if(before STREQUAL "empty" AND EXISTS ${case}/${file})
        message(FATAL_ERROR "${label} left ${file} installed")
      elseif(before STREQUAL "signed")
        execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/signed-before/${file} ${case}/${file}
          RESULT_VARIABLE changed)
        if(NOT changed EQUAL 0)
          message(FATAL_ERROR "${label} changed the signed ${file}")
        endif()
      endif()
    endforeach()
    # Nothing else is left in bin/ (a half-signed file, say) beyond the
    # debug files installed before the DLL.
    file(GLOB files_after RELATIVE ${case} ${case}/bin/*)
    list(REMOVE_ITEM files_after ${files_before} bin/fwdesc.dll.debug bin/fwdesc.exe.debug)
    if(files_after)
      message(FATAL_ERROR "${label} left ${files_after}")
    endif()
    message(STATUS "${label} fails and leaves the files as they were")
  endforeach()
endforeach()
