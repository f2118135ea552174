# velkctl run as a program: every command on --sim drives, on drives simulated behind a pty,
# and its refusals of bad arguments and files.
add_executable(velkctl_test ${CMAKE_CURRENT_LIST_DIR}/velkctl_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/program_run.cpp)
target_link_libraries(velkctl_test PRIVATE velk_test_support velkcom_sim GTest::gtest GTest::gmock
    GTest::gtest_main)
target_compile_definitions(velkctl_test PRIVATE VELKCTL="$<TARGET_FILE:velkctl>")
add_dependencies(velkctl_test velkctl)
gtest_discover_tests(velkctl_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
