# The Python package's tests (python/tests), run by pytest with the interpreter that decides the
# package's install directory, against the shared object and the simulator of this build.
# Without that interpreter or its pytest the tests fail, saying what is missing: a machine
# that cannot run them must not pass them.
set(velk_python_ready FALSE)
if(VELKCOM_PYTHON)
    execute_process(COMMAND ${VELKCOM_PYTHON} -c "import pytest"
        RESULT_VARIABLE velk_pytest_result OUTPUT_QUIET ERROR_QUIET)
    if(velk_pytest_result EQUAL 0)
        set(velk_python_ready TRUE)
    endif()
endif()

# A library built with a sanitizer needs its runtime loaded before the interpreter's own
# libraries; the interpreter itself is not instrumented, so leaks are not looked for.
set(velk_python_sanitizer_env)
if(VELKCOM_SANITIZE OR VELKCOM_TSAN)
    if(VELKCOM_SANITIZE)
        set(velk_runtimes libasan.so libubsan.so)
    else()
        set(velk_runtimes libtsan.so)
    endif()
    set(velk_preload)
    foreach(runtime ${velk_runtimes})
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
            OUTPUT_VARIABLE velk_runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
        list(APPEND velk_preload ${velk_runtime_path})
    endforeach()
    string(REPLACE ";" ":" velk_preload "${velk_preload}")
    list(APPEND velk_python_sanitizer_env "LD_PRELOAD=${velk_preload}"
        "ASAN_OPTIONS=detect_leaks=0")
endif()

# velk_python_test(name command...): a test run by the interpreter, in its own namespace.
function(velk_python_test name)
    if(NOT velk_python_ready)
        add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo
            "the Python tests need python3 and python3-pytest (scripts/deps installs them): found '${VELKCOM_PYTHON}'")
        set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "need python3")
        return()
    endif()
    add_test(NAME ${name} COMMAND ${VELKCOM_PYTHON} ${ARGN})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300
        ENVIRONMENT "VELKCOM_NAMESPACE=velk-test-${name};VELKCOM_LIBRARY=$<TARGET_FILE:velkcom>;VELKCOM_SIM=$<TARGET_FILE:velkcom-sim>;PYTHONPATH=${PROJECT_SOURCE_DIR}/python;PYTHONDONTWRITEBYTECODE=1;VELKCOM_BUILD_DIR=${PROJECT_BINARY_DIR};VELKCOM_PYTHON_INSTALL_DIR=${VELKCOM_PYTHON_INSTALL_DIR};VELKCOM_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX};${velk_python_sanitizer_env}")
endfunction()

foreach(part declarations link stopping sim types readme install)
    velk_python_test(python_${part} ${PROJECT_SOURCE_DIR}/python/tests/run
        ${PROJECT_SOURCE_DIR}/python/tests/test_${part}.py)
endforeach()
# The package's benchmark, in brief, so that it keeps running.
velk_python_test(python_bench_brief ${PROJECT_SOURCE_DIR}/python/bench/calls.py --rounds 1 --calls 5)
