# velkctl run as a program: every command on --sim drives, on drives simulated behind a pty,
# and its refusals of bad arguments and files.
add_executable(velkctl_test ${CMAKE_CURRENT_LIST_DIR}/velkctl_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/program_run.cpp)
target_link_libraries(velkctl_test PRIVATE velk_test_support velkcom_sim GTest::gtest GTest::gmock
    GTest::gtest_main)
target_compile_definitions(velkctl_test PRIVATE VELKCTL="$<TARGET_FILE:velkctl>"
    VELKCOM_SIM="$<TARGET_FILE:velkcom-sim>" VELKCOM_VERSION_TEXT="${PROJECT_VERSION}")
add_dependencies(velkctl_test velkctl velkcom-sim)
gtest_discover_tests(velkctl_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# velkctl's pure pieces, compiled in: its JSON text and its check of ZINTSIO.INI values.
add_executable(velkctl_text_test ${CMAKE_CURRENT_LIST_DIR}/velkctl_text_test.cpp
    ${PROJECT_SOURCE_DIR}/tools/velkctl/json.cpp ${PROJECT_SOURCE_DIR}/tools/velkctl/config_check.cpp)
target_include_directories(velkctl_text_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/velkctl
    ${PROJECT_SOURCE_DIR}/tools/common)
target_link_libraries(velkctl_text_test PRIVATE velk_test_support GTest::gtest GTest::gmock
    GTest::gtest_main)
gtest_discover_tests(velkctl_text_test DISCOVERY_TIMEOUT 60)

# velkctl serve over HTTP: its endpoints and safety rules against four simulated drives.
if(TARGET velkctl_serve)
    add_executable(velkctl_serve_test ${CMAKE_CURRENT_LIST_DIR}/serve_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/serve_access_test.cpp ${CMAKE_CURRENT_LIST_DIR}/program_run.cpp
        ${CMAKE_CURRENT_LIST_DIR}/serve_fixture.cpp ${CMAKE_CURRENT_LIST_DIR}/serve_stops_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/serve_bounds_test.cpp
        ${PROJECT_SOURCE_DIR}/tools/velkctl/serve_access.cpp)
    # Not linked with the library: the server under test is the velkctl process.
    target_include_directories(velkctl_serve_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/velkctl)
    target_link_libraries(velkctl_serve_test PRIVATE velk_test_support PkgConfig::HTTPLIB
        GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(velkctl_serve_test PRIVATE VELKCTL="$<TARGET_FILE:velkctl>"
        VELKCOM_SIM="$<TARGET_FILE:velkcom-sim>")
    add_dependencies(velkctl_serve_test velkctl velkcom-sim)
    gtest_discover_tests(velkctl_serve_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

    # The page in headless Chromium (skipped, exit 77, where Chromium or playwright-core is
    # missing: scripts/deps --with-browser and npm ci in tests/browser provide them).
    find_program(VELK_NODE node)
    if(VELK_NODE)
        add_test(NAME ServePageInHeadlessChromium
            COMMAND ${VELK_NODE} ${PROJECT_SOURCE_DIR}/tests/browser/serve_page_test.js
                $<TARGET_FILE:velkctl> ${PROJECT_BINARY_DIR})
        set_tests_properties(ServePageInHeadlessChromium PROPERTIES SKIP_RETURN_CODE 77
            TIMEOUT 180 ENVIRONMENT "VELKCOM_NAMESPACE=velk-test-serve-page")
    endif()
endif()
