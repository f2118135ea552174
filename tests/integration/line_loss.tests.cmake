# Losing the serial line under a ready link: the simulated bus unplugged and plugged in again.
velk_api_test(line_loss_test ${CMAKE_CURRENT_LIST_DIR}/line_loss_test.cpp)
