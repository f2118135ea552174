# The documentation: the header documents every function, the manual pages render cleanly and
# each function has one, the bash completion of velkctl offers what the tool takes, scripts/demo
# shows a failed build, the links lead somewhere, the C snippets compile, without Doxygen the
# docs target says what is missing, and the map of the code and the contributor's notes name only
# files and functions the tree has.
add_test(NAME Docs.EveryFunctionOfTheHeaderIsDocumented
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/header_documented_test.sh ${PROJECT_SOURCE_DIR}/include/velkcom.h)
add_test(NAME Docs.ManualPagesRenderWithoutWarnings
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/man_pages_test.sh ${PROJECT_BINARY_DIR}/docs/man/velkcom.3
        ${PROJECT_BINARY_DIR}/docs/man/velkctl.1 ${PROJECT_BINARY_DIR}/docs/man/velkcom-sim.1
        ${PROJECT_BINARY_DIR}/docs/man/functions)
set_tests_properties(Docs.ManualPagesRenderWithoutWarnings PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Docs.EveryFunctionHasAManualPage
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/function_pages_test.sh ${PROJECT_SOURCE_DIR}/include/velkcom.h
        ${PROJECT_BINARY_DIR}/docs/man/functions)
add_test(NAME Docs.CompletionOffersWhatVelkctlTakes
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/completion_test.sh ${PROJECT_SOURCE_DIR}/docs/completion/velkctl)
add_test(NAME Docs.DemoScriptShowsAFailedBuild
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/demo_script_test.sh ${PROJECT_SOURCE_DIR})
if(VELKCOM_PYTHON)
    # The C snippets of the README and the guide, taken from the Markdown as a reader copies
    # them, compile as strict C99 against the public headers.
    add_test(NAME Docs.CSnippetsCompileAsStrictC99
        COMMAND ${VELKCOM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/c_snippets.py check ${CMAKE_C_COMPILER}
            ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/README.md
            ${PROJECT_SOURCE_DIR}/docs/guide.md)
    # In the source tree (the installed documents are checked where they are installed).
    add_test(NAME Docs.LinksLeadSomewhere
        COMMAND ${VELKCOM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/doc_links.py
            ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/DEVELOPERS.md
            ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/docs/guide.md
            ${PROJECT_SOURCE_DIR}/docs/behaviour.md ${PROJECT_SOURCE_DIR}/docs/hardware.md)
endif()
add_test(NAME Docs.WithoutDoxygenTheDocsTargetSaysWhy
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/docs_without_doxygen_test.sh ${PROJECT_SOURCE_DIR} ${CMAKE_GENERATOR})
set_tests_properties(Docs.WithoutDoxygenTheDocsTargetSaysWhy PROPERTIES TIMEOUT 120)
add_test(NAME Docs.TheMapNamesOnlyWhatTheTreeHas
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/names_in_docs_test.sh ${PROJECT_SOURCE_DIR}
        docs/architecture.md CONTRIBUTING.md)
