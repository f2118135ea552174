add_executable(velk_claim_child ${CMAKE_CURRENT_LIST_DIR}/claim_child.cpp)
target_link_libraries(velk_claim_child PRIVATE velkcom)

velk_unit_test(claim_test ${CMAKE_CURRENT_LIST_DIR}/claim_test.cpp)
add_dependencies(claim_test velk_claim_child)

velk_unit_test(lifecycle_test ${CMAKE_CURRENT_LIST_DIR}/lifecycle_test.cpp)
target_compile_definitions(lifecycle_test PRIVATE VELK_LIBRARY_PATH="$<TARGET_FILE:velkcom>")
target_link_libraries(lifecycle_test PRIVATE ${CMAKE_DL_LIBS})

velk_unit_test(runtime_dir_test ${CMAKE_CURRENT_LIST_DIR}/runtime_dir_test.cpp)
add_dependencies(runtime_dir_test velk_claim_child)

velk_unit_test(trace_target_test ${CMAKE_CURRENT_LIST_DIR}/trace_target_test.cpp)
add_dependencies(trace_target_test velk_claim_child)
