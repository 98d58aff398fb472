# Signs an install with a throwaway code-signing certificate and checks
# the signatures: a root certificate and a code-signing one it issued,
# made by openssl; the build installed into a prefix of its own with that
# key (its password from the environment); osslsigncode verify, trusting
# only that root, accepts the DLL and the tool and refuses them unsigned
# (the default) and with one byte of the signed DLL changed.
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
set(password "throwaway-$ENV{RANDOM}-password")
set(ENV{FWDESC_SIGN_PASSWORD} "${password}")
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

# Without the password the install fails rather than installing unsigned.
unset(ENV{FWDESC_SIGN_PASSWORD})
execute_process(COMMAND ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${WORK}/no-password
    -DFWDESC_SIGN_PKCS12=${WORK}/signer.p12 -P ${BUILD}/cmake_install.cmake
  TIMEOUT 120 RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "FWDESC_SIGN_PASSWORD")
  message(FATAL_ERROR "an install with a key and no password did not fail on it (${rc}):\n${err}")
endif()
