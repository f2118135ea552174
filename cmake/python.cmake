# The Python package in python/: installed into the Python path of the prefix, beside a
# generated module that tells it where the library and the simulator were installed.
#
# VELKCOM_PYTHON is the interpreter whose layout decides the directory (Debian's /usr/bin/python3
# first: a python3 earlier on the PATH may be a private one); VELKCOM_PYTHON_DIR, relative to
# the prefix, overrides the directory.
find_program(VELKCOM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VELKCOM_PYTHON NAMES python3)
set(VELKCOM_PYTHON_DIR "" CACHE STRING "Where the Python package goes, relative to the prefix")

set(velk_python_dir "${VELKCOM_PYTHON_DIR}")
if(NOT velk_python_dir)
    set(velk_python_dir lib/python3/dist-packages)
    if(VELKCOM_PYTHON)
        execute_process(COMMAND ${VELKCOM_PYTHON} -c
            "import sys, sysconfig; print('%d.%d' % sys.version_info[:2]); print('deb_system' in sysconfig.get_scheme_names())"
            OUTPUT_VARIABLE velk_python_facts OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE velk_python_result)
        if(velk_python_result EQUAL 0)
            string(REPLACE "\n" ";" velk_python_facts "${velk_python_facts}")
            list(GET velk_python_facts 0 velk_python_version)
            list(GET velk_python_facts 1 velk_python_debian)
            # Debian's interpreter looks in /usr/lib/python3/dist-packages for /usr and in
            # <prefix>/lib/python3.X/dist-packages for /usr/local; others in site-packages.
            if(velk_python_debian STREQUAL "True" AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
                set(velk_python_dir lib/python3/dist-packages)
            elseif(velk_python_debian STREQUAL "True")
                set(velk_python_dir lib/python${velk_python_version}/dist-packages)
            else()
                set(velk_python_dir lib/python${velk_python_version}/site-packages)
            endif()
        endif()
    endif()
endif()
set(VELKCOM_PYTHON_INSTALL_DIR ${velk_python_dir})

# Paths from the installed package to the library and to the programs, relative, so that an
# install under another --prefix still finds them.
if(WIN32)
    set(velk_library_dir ${CMAKE_INSTALL_BINDIR})
else()
    set(velk_library_dir ${CMAKE_INSTALL_LIBDIR})
endif()
file(RELATIVE_PATH VELKCOM_PY_LIBRARY_DIR /prefix/${velk_python_dir}/velkcom /prefix/${velk_library_dir})
file(RELATIVE_PATH VELKCOM_PY_PROGRAM_DIR /prefix/${velk_python_dir}/velkcom /prefix/${CMAKE_INSTALL_BINDIR})
file(WRITE ${PROJECT_BINARY_DIR}/python/_location.py
    "# Written by the install: where the library and the simulator lie, from this package.\n"
    "LIBRARY_DIR = \"${VELKCOM_PY_LIBRARY_DIR}\"\n"
    "PROGRAM_DIR = \"${VELKCOM_PY_PROGRAM_DIR}\"\n")

install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/velkcom DESTINATION ${velk_python_dir}
    FILES_MATCHING PATTERN "*.py" PATTERN "*.pyi" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/python/_location.py DESTINATION ${velk_python_dir}/velkcom)
