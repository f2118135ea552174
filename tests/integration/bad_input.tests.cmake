# Bad input through the link-control functions, the raw forms, port names, baud codes and
# configuration files.
velk_api_test(bad_input_test ${CMAKE_CURRENT_LIST_DIR}/bad_input_test.cpp)
