# What the programs share: their command-line syntax.
velk_unit_test(tools_common_test ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp)
target_link_libraries(tools_common_test PRIVATE velk_tools_common)

# velkctl's motion gate: the order of stops and commands on the line, the dead-man, stops sent
# again until confirmed; against a drive of the test's own.
velk_unit_test(motion_gate_test ${CMAKE_CURRENT_LIST_DIR}/motion_gate_test.cpp
    ${PROJECT_SOURCE_DIR}/tools/velkctl/motion_gate.cpp
    ${PROJECT_SOURCE_DIR}/tools/velkctl/emergency_stop.cpp)
target_include_directories(motion_gate_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/velkctl)

# velkctl mqtt's pure pieces: the commands read from a payload, the topics, the broker's URL and
# the credentials file (a POSIX file: not in the Windows build).
if(WIN32)
    return()
endif()
add_executable(mqtt_parts_test ${CMAKE_CURRENT_LIST_DIR}/mqtt_parts_test.cpp
    ${PROJECT_SOURCE_DIR}/tools/velkctl/mqtt_request.cpp
    ${PROJECT_SOURCE_DIR}/tools/velkctl/mqtt_topics.cpp
    ${PROJECT_SOURCE_DIR}/tools/velkctl/mqtt_options.cpp
    ${PROJECT_SOURCE_DIR}/tools/velkctl/cli.cpp)
target_include_directories(mqtt_parts_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/velkctl)
target_link_libraries(mqtt_parts_test PRIVATE velk_test_support velk_tools_common GTest::gtest
    GTest::gmock GTest::gtest_main)
gtest_discover_tests(mqtt_parts_test DISCOVERY_TIMEOUT 60)
