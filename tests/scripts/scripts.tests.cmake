# The project's scripts: scripts/test's summary and --help, and one configuration of build/
# for the demo, the tests and the build.
add_test(NAME Scripts.TestPrintsAShortSummaryWithFailuresAndSkipReasons
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/test_script_test.sh ${PROJECT_SOURCE_DIR})
add_test(NAME Scripts.DemoTestsAndBuildConfigureBuildAlike
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/one_configuration_test.sh ${PROJECT_SOURCE_DIR})
