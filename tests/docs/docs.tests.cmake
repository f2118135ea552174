# The documentation: the header documents every function, the manual pages render cleanly, and
# the bash completion of velkctl offers what the tool takes, and scripts/demo shows a failed build;
# the map of the code and the contributor's notes name only files and functions the tree has.
add_test(NAME Docs.EveryFunctionOfTheHeaderIsDocumented
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/header_documented_test.sh ${PROJECT_SOURCE_DIR}/include/velkcom.h)
add_test(NAME Docs.ManualPagesRenderWithoutWarnings
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/man_pages_test.sh ${PROJECT_BINARY_DIR}/docs/man/velkcom.3
        ${PROJECT_BINARY_DIR}/docs/man/velkctl.1 ${PROJECT_BINARY_DIR}/docs/man/velkcom-sim.1)
set_tests_properties(Docs.ManualPagesRenderWithoutWarnings PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Docs.CompletionOffersWhatVelkctlTakes
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/completion_test.sh ${PROJECT_SOURCE_DIR}/docs/completion/velkctl)
add_test(NAME Docs.DemoScriptShowsAFailedBuild
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/demo_script_test.sh ${PROJECT_SOURCE_DIR})
add_test(NAME Docs.TheMapNamesOnlyWhatTheTreeHas
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/names_in_docs_test.sh ${PROJECT_SOURCE_DIR}
        docs/architecture.md CONTRIBUTING.md)
