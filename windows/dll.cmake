# The 32-bit Windows DLL: exactly one export, by the decorated name at
# ordinal 1 (fwdesc.def), and imports from system DLLs only: the compiler's
# runtime libraries are linked in.
target_sources(fwdesc PRIVATE ${PROJECT_SOURCE_DIR}/windows/dll_main.cpp
                              ${PROJECT_SOURCE_DIR}/windows/fwdesc.def)
set_target_properties(fwdesc PROPERTIES PREFIX "" OUTPUT_NAME fwdesc)

if(FWDESC_BUILD_TESTS)
  enable_testing()
  find_program(FWDESC_OBJDUMP NAMES ${CMAKE_OBJDUMP} i686-w64-mingw32-objdump objdump)
  add_test(NAME dll_export_and_import_tables
    COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:fwdesc> -DOBJDUMP=${FWDESC_OBJDUMP}
            -P ${PROJECT_SOURCE_DIR}/windows/check_dll_tables.cmake)
endif()
