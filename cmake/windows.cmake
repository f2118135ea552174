# The Windows build beside the DLL: the export check and the tests that run under wine.
add_test(NAME ExportedSymbolsMatchTheHeader
    COMMAND ${PROJECT_SOURCE_DIR}/tests/windows/dll_exports_test.sh
        ${PROJECT_SOURCE_DIR}/include/velkcom.h $<TARGET_FILE:velkcom>)
set_tests_properties(ExportedSymbolsMatchTheHeader PROPERTIES SKIP_RETURN_CODE 77)
