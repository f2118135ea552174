# A program that closes the library's descriptors under it.
velk_api_test(foreign_descriptors_test ${CMAKE_CURRENT_LIST_DIR}/foreign_descriptors_test.cpp)
target_compile_definitions(foreign_descriptors_test PRIVATE VELK_SIM_PATH="$<TARGET_FILE:velkcom-sim>")
add_dependencies(foreign_descriptors_test velkcom-sim)
