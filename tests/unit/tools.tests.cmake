# What the programs share: their command-line syntax.
velk_unit_test(tools_common_test ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp)
target_link_libraries(tools_common_test PRIVATE velk_tools_common)
