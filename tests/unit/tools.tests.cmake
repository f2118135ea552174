# What the programs share: their command-line syntax.
velk_unit_test(tools_common_test ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp)
target_link_libraries(tools_common_test PRIVATE velk_tools_common)

# velkctl's motion gate: the order of stops and commands on the line, the dead-man, stops sent
# again until confirmed; against a drive of the test's own.
velk_unit_test(motion_gate_test ${CMAKE_CURRENT_LIST_DIR}/motion_gate_test.cpp
    ${PROJECT_SOURCE_DIR}/tools/velkctl/motion_gate.cpp
    ${PROJECT_SOURCE_DIR}/tools/velkctl/emergency_stop.cpp)
target_include_directories(motion_gate_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/velkctl)
