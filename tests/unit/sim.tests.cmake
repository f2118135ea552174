# The drive simulator, driven over its pty by a raw client of the tests' own.
velk_unit_test(sim_test
    ${CMAKE_CURRENT_LIST_DIR}/sim_port.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sim_link_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sim_fault_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sim_drive_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sim_command_test.cpp)
target_compile_definitions(sim_test PRIVATE VELKSIM_COMMAND="$<TARGET_FILE:velkcom-sim>")
add_dependencies(sim_test velkcom-sim)
