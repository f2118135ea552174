velk_api_test(link_control_test ${CMAKE_CURRENT_LIST_DIR}/link_control_test.cpp)
