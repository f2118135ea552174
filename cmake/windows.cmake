# The Windows build beside the DLL: the export check and the tests that run under wine.
add_test(NAME ExportedSymbolsMatchTheHeader
    COMMAND ${PROJECT_SOURCE_DIR}/tests/windows/dll_exports_test.sh
        ${PROJECT_SOURCE_DIR}/include/velkcom.h $<TARGET_FILE:velkcom> ${PROJECT_SOURCE_DIR}/src/velkcom.def)
set_tests_properties(ExportedSymbolsMatchTheHeader PROPERTIES SKIP_RETURN_CODE 77)

# Programs that the wine tests run (tests/windows/wine_tests.sh drives them).
add_executable(wine_api_test ${PROJECT_SOURCE_DIR}/tests/windows/wine_api_test.c)
target_link_libraries(wine_api_test PRIVATE velkcom)
add_executable(wine_load_test ${PROJECT_SOURCE_DIR}/tests/windows/wine_load_test.c)
target_include_directories(wine_load_test PRIVATE ${PROJECT_SOURCE_DIR}/include)
add_executable(wine_exchange_test ${PROJECT_SOURCE_DIR}/tests/windows/wine_exchange_test.c
    ${PROJECT_SOURCE_DIR}/tests/support/wire_cases.c)
target_include_directories(wine_exchange_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(wine_exchange_test PRIVATE velkcom)
# The platform layer's failures, made with a table of system calls of its own: linked with the
# library's core, so that it reaches the layer below the exports.
add_executable(wine_failures_test ${PROJECT_SOURCE_DIR}/tests/windows/wine_failures_test.cpp)
target_link_libraries(wine_failures_test PRIVATE velk_core)
# The header's functions are defined in the core here, not imported from the DLL.
target_compile_definitions(wine_failures_test PRIVATE VELKCOM_BUILDING=1)
foreach(program wine_api_test wine_load_test wine_exchange_test wine_failures_test)
    target_link_options(${program} PRIVATE -static)
endforeach()

# velkctl.exe and velkcom-demo.exe, from the same sources (on real COM ports only).
add_subdirectory(${PROJECT_SOURCE_DIR}/tools ${PROJECT_BINARY_DIR}/tools)
add_subdirectory(${PROJECT_SOURCE_DIR}/examples ${PROJECT_BINARY_DIR}/examples)

# What is shipped: version resources, the install and the zip.
include(${PROJECT_SOURCE_DIR}/cmake/windows_version.cmake)
velk_version_resource(velkcom "VELKCOM servo drive library")
velk_version_resource(velkctl "VELKCOM command-line tool")
velk_version_resource(velkcom-demo "VELKCOM demo")
include(${PROJECT_SOURCE_DIR}/cmake/windows_install.cmake)
