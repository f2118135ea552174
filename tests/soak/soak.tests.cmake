# The soak: sixteen threads against sixteen misbehaving drives, one test per link mode. ctest
# runs the short soak, in every build: the line's time-outs, not the processor, set its pace,
# so the sanitizers hardly slow it. By hand: tests/velk_soak --long (a million commands) or
# --commands N.
add_executable(velk_soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
target_link_libraries(velk_soak PRIVATE velkcom velk_test_support velk_sim_link velkcom_sim GTest::gtest)

set(VELK_SOAK_COMMANDS 25000)
foreach(mode AnswersStayWithTheirCommandsWhileTheLinkStaysUp
             AnswersStayWithTheirCommandsAcrossDropsOfTheLink)
    add_test(NAME Soak.${mode}
             COMMAND velk_soak --gtest_filter=Soak.${mode} --commands ${VELK_SOAK_COMMANDS})
    set_tests_properties(Soak.${mode} PROPERTIES TIMEOUT 600 ENVIRONMENT "VELKCOM_NAMESPACE=velk-test-soak")
endforeach()
