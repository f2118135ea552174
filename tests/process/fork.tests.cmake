# Processes that fork while they hold a channel.
velk_api_test(fork_test ${CMAKE_CURRENT_LIST_DIR}/fork_test.cpp)
