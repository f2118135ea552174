# The program that tests the library on the kernel's own serial drivers inside a virtual
# machine (scripts/test-vm). Linked against the shared library as built; CTest does not run it,
# as it needs the machine's devices.
add_executable(velk_vm_test
    ${CMAKE_CURRENT_LIST_DIR}/vm_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/guest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/real_port_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unplug_test.cpp)
target_include_directories(velk_vm_test PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(velk_vm_test PRIVATE velkcom velk_test_support GTest::gtest Threads::Threads)
