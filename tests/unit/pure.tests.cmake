# Pure logic: the INI reader, the configuration parsers, command fields, what a resend of each
# command does, the wire cases' frames and answer decoding.
velk_unit_test(pure_test
    ${CMAKE_CURRENT_LIST_DIR}/profile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_field_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_class_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/answer_decode_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wire_cases_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/trace_line_test.cpp)
target_link_libraries(pure_test PRIVATE velk_wire_cases velk_core)
