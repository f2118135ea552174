# Many processes at once under load, each with a simulated bus of its own.
add_executable(velk_stress_child ${CMAKE_CURRENT_LIST_DIR}/stress_child.cpp)
target_link_libraries(velk_stress_child PRIVATE velkcom velkcom_sim)

velk_unit_test(stress_test ${CMAKE_CURRENT_LIST_DIR}/stress_test.cpp)
add_dependencies(stress_test velk_stress_child)
