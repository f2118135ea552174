# The servo operations through the exported functions, against the simulated drives.
file(GLOB VELK_OPS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ops_*.cpp)
velk_api_test(ops_test ${VELK_OPS_TEST_SOURCES})
target_link_libraries(ops_test PRIVATE velk_wire_cases velkcom)
