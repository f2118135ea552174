velk_unit_test(named_objects_test ${CMAKE_CURRENT_LIST_DIR}/named_objects_test.cpp)
velk_unit_test(request_mailbox_test ${CMAKE_CURRENT_LIST_DIR}/request_mailbox_test.cpp)
velk_unit_test(mutex_handoff_test ${CMAKE_CURRENT_LIST_DIR}/mutex_handoff_test.cpp)
velk_unit_test(resource_lock_test ${CMAKE_CURRENT_LIST_DIR}/resource_lock_test.cpp)
