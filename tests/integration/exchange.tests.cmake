velk_api_test(exchange_test ${CMAKE_CURRENT_LIST_DIR}/exchange_test.cpp)
target_link_libraries(exchange_test PRIVATE velk_wire_cases velkcom)
