# Commands on a noisy line and beside a drive that does not answer: what the drives did is the
# judge, in the simulator.
velk_api_test(noisy_line_test ${CMAKE_CURRENT_LIST_DIR}/noisy_line_test.cpp)
velk_api_test(dead_drive_test ${CMAKE_CURRENT_LIST_DIR}/dead_drive_test.cpp)
