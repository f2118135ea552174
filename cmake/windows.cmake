# The Windows build beside the DLL: the export check and the tests that run under wine.
add_test(NAME ExportedSymbolsMatchTheHeader
    COMMAND ${PROJECT_SOURCE_DIR}/tests/windows/dll_exports_test.sh
        ${PROJECT_SOURCE_DIR}/include/velkcom.h $<TARGET_FILE:velkcom>)
set_tests_properties(ExportedSymbolsMatchTheHeader PROPERTIES SKIP_RETURN_CODE 77)

# Programs that the wine tests run (tests/windows/wine_tests.sh drives them).
add_executable(wine_api_test ${PROJECT_SOURCE_DIR}/tests/windows/wine_api_test.c)
target_link_libraries(wine_api_test PRIVATE velkcom)
add_executable(wine_load_test ${PROJECT_SOURCE_DIR}/tests/windows/wine_load_test.c)
target_include_directories(wine_load_test PRIVATE ${PROJECT_SOURCE_DIR}/include)
add_executable(wine_exchange_test ${PROJECT_SOURCE_DIR}/tests/windows/wine_exchange_test.c)
target_link_libraries(wine_exchange_test PRIVATE velkcom)
foreach(program wine_api_test wine_load_test wine_exchange_test)
    target_link_options(${program} PRIVATE -static)
endforeach()

# velkctl.exe and velkcom-demo.exe, from the same sources (on real COM ports only).
add_subdirectory(${PROJECT_SOURCE_DIR}/tools ${PROJECT_BINARY_DIR}/tools)
add_subdirectory(${PROJECT_SOURCE_DIR}/examples ${PROJECT_BINARY_DIR}/examples)
