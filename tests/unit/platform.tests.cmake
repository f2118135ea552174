velk_unit_test(named_objects_test ${CMAKE_CURRENT_LIST_DIR}/named_objects_test.cpp)
velk_unit_test(request_mailbox_test ${CMAKE_CURRENT_LIST_DIR}/request_mailbox_test.cpp)
velk_unit_test(platform_lock_test ${CMAKE_CURRENT_LIST_DIR}/platform_lock_test.cpp)
velk_unit_test(descriptors_taken_over_test ${CMAKE_CURRENT_LIST_DIR}/descriptors_taken_over_test.cpp)
velk_unit_test(mutex_handoff_test ${CMAKE_CURRENT_LIST_DIR}/mutex_handoff_test.cpp)
velk_unit_test(resource_lock_test ${CMAKE_CURRENT_LIST_DIR}/resource_lock_test.cpp)
velk_unit_test(system_tables_test ${CMAKE_CURRENT_LIST_DIR}/system_tables_test.cpp)
# Each kind of system call of the platform layer made to fail, against the simulator on a pty.
if(TARGET velkcom_sim)
    velk_unit_test(platform_failures_test ${CMAKE_CURRENT_LIST_DIR}/platform_failures_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/failing_system_call.cpp)
    add_dependencies(platform_failures_test velk_claim_child)
endif()
