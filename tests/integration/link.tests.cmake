velk_api_test(link_control_test ${CMAKE_CURRENT_LIST_DIR}/link_control_test.cpp)

# The tools' link-up loop, through the exported functions.
velk_api_test(link_up_test ${CMAKE_CURRENT_LIST_DIR}/link_up_test.cpp)
target_link_libraries(link_up_test PRIVATE velk_tools_common)
