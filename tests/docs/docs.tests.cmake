# The documentation: the header documents every function, the manual pages render cleanly, and
# the bash completion of velkctl offers what the tool takes, and scripts/demo shows a failed build.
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
# The C snippets of the README and the guide, taken from the Markdown as a reader copies them,
# compile as strict C99 against the public headers.
add_test(NAME Docs.CSnippetsCompileAsStrictC99
    COMMAND ${VELKCOM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/c_snippets.py check ${CMAKE_C_COMPILER}
        ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/guide.md)
