# The installed package: a consumer project finds it with find_package and with pkg-config, and
# the installed tools run. Sanitizer builds hand their flags on, since the library needs its
# runtime.
set(VELK_CONSUMER_FLAGS "")
if(VELKCOM_SANITIZE)
    set(VELK_CONSUMER_FLAGS "-fsanitize=address,undefined")
elseif(VELKCOM_TSAN)
    set(VELK_CONSUMER_FLAGS "-fsanitize=thread")
endif()
add_test(NAME package_consumer COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/package-check
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/tests/package
    -DGENERATOR=${CMAKE_GENERATOR}
    -DC_COMPILER=${CMAKE_C_COMPILER}
    -DEXTRA_FLAGS=${VELK_CONSUMER_FLAGS}
    -DPYTHON=${VELKCOM_PYTHON}
    -DWITH_HTML=$<BOOL:${VELKCOM_HTML_REFERENCE}>
    -P ${PROJECT_SOURCE_DIR}/tests/package/check_install.cmake)
set_tests_properties(package_consumer PROPERTIES
    TIMEOUT 300 ENVIRONMENT "VELKCOM_NAMESPACE=velk-test-package")
