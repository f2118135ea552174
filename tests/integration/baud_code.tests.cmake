# Every baud code on a pty, with the simulator checking the rate the port is set to.
velk_api_test(baud_code_test ${CMAKE_CURRENT_LIST_DIR}/baud_code_test.cpp)
