velk_unit_test(named_objects_test ${CMAKE_CURRENT_LIST_DIR}/named_objects_test.cpp)
velk_unit_test(request_mailbox_test ${CMAKE_CURRENT_LIST_DIR}/request_mailbox_test.cpp)
velk_unit_test(platform_lock_test ${CMAKE_CURRENT_LIST_DIR}/platform_lock_test.cpp)
velk_unit_test(descriptors_taken_over_test ${CMAKE_CURRENT_LIST_DIR}/descriptors_taken_over_test.cpp)
