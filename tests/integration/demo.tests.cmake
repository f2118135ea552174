# The demo end to end (its --quick run on its own simulated drives, and on drives behind a
# port), and the examples as a user runs them. Each program runs under a time limit of its own
# as well as the test's.
add_executable(demo_test ${CMAKE_CURRENT_LIST_DIR}/demo_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/program_run.cpp)
target_link_libraries(demo_test PRIVATE velk_test_support velkcom_sim GTest::gtest GTest::gmock
    GTest::gtest_main)
target_compile_definitions(demo_test PRIVATE
    VELK_DEMO="$<TARGET_FILE:velkcom-demo>"
    VELK_EXAMPLE_SIMULATED_BUS="$<TARGET_FILE:velk_example_simulated_bus>"
    VELK_EXAMPLE_LINK_FROM_INI="$<TARGET_FILE:velk_example_link_from_ini>"
    VELK_EXAMPLE_MOVE_AND_WAIT="$<TARGET_FILE:velk_example_move_and_wait>")
add_dependencies(demo_test velkcom-demo velk_example_simulated_bus velk_example_link_from_ini
    velk_example_move_and_wait)
gtest_discover_tests(demo_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
