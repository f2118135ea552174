# Each area of the code keeps its unit tests in a file of its own beside this one.
file(GLOB VELK_UNIT_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.tests.cmake)
foreach(file ${VELK_UNIT_TEST_FILES})
    include(${file})
endforeach()
