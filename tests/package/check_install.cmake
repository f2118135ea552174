# Installs the build into a scratch prefix and builds two consumers against it, one through
# find_package and one through pkg-config; runs them and the installed tools, opens the manual
# pages, follows the links of the installed documents, and uninstalls it all again.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DGENERATOR=... -DC_COMPILER=...
#         [-DEXTRA_FLAGS=...] [-DPYTHON=...] [-DWITH_HTML=ON] -P check_install.cmake
foreach(var BUILD_DIR WORK_DIR SOURCE_DIR GENERATOR C_COMPILER)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out
        ERROR_VARIABLE err TIMEOUT 120)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
    endif()
    set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# find_package, with nothing but the prefix to go on.
run("configure the consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/build
    -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run("build the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run("run the consumer" ${WORK_DIR}/build/consumer)

# pkg-config, when the machine has it.
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(PKG_CONFIG)
    file(GLOB pc_files ${prefix}/*/pkgconfig/velkcom.pc ${prefix}/*/*/pkgconfig/velkcom.pc)
    list(GET pc_files 0 pc_file)
    get_filename_component(pc_dir ${pc_file} DIRECTORY)
    set(ENV{PKG_CONFIG_PATH} ${pc_dir})
    run("pkg-config" ${PKG_CONFIG} --cflags --libs velkcom)
    string(STRIP "${last_output}" flags)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
    string(REGEX MATCH "-L([^ ]+)" libdir_flag "${last_output}")
    run("compile with pkg-config" ${C_COMPILER} -std=c11 ${extra} ${SOURCE_DIR}/consumer/consumer.c
        ${flags} -Wl,-rpath,${CMAKE_MATCH_1} -o ${WORK_DIR}/consumer-pc)
    run("run the pkg-config consumer" ${WORK_DIR}/consumer-pc)
endif()

# The installed tools find the installed library on their own.
run("installed velkctl" ${prefix}/bin/velkctl --help)
run("installed velkcom-sim" ${prefix}/bin/velkcom-sim --help)
file(STRINGS ${prefix}/include/velkcom.h major REGEX "^#define VELKCOM_VERSION_MAJOR ")
string(REGEX REPLACE ".* " "" major "${major}")
run("installed velkctl --version" ${prefix}/bin/velkctl --version)
if(NOT last_output MATCHES "^velkctl ${major}\\.")
    message(FATAL_ERROR "velkctl --version says \"${last_output}\", the header's major is ${major}")
endif()

# The manual pages and the completion are installed; where man is at hand, the pages open
# with nothing but the prefix's MANPATH.
foreach(page man3/velkcom.3 man1/velkctl.1 man1/velkcom-sim.1)
    if(NOT EXISTS ${prefix}/share/man/${page})
        message(FATAL_ERROR "not installed: share/man/${page}")
    endif()
endforeach()
if(NOT EXISTS ${prefix}/share/bash-completion/completions/velkctl)
    message(FATAL_ERROR "not installed: the bash completion of velkctl")
endif()
find_program(MAN man)
if(MAN)
    foreach(page "3;velkcom;velkcom - drive up to sixteen" "1;velkctl;velkctl - servo drives"
            "1;velkcom-sim;velkcom-sim - simulated" "3;move_abs;move_abs - moves the axis"
            "3;MultiAx_Monitor;int32_t MultiAx_Monitor")
        list(GET page 0 section)
        list(GET page 1 name)
        list(GET page 2 expected)
        run("man ${section} ${name}" ${CMAKE_COMMAND} -E env MANPATH=${prefix}/share/man
            MANPAGER=cat MANWIDTH=100 ${MAN} ${section} ${name})
        if(NOT last_output MATCHES "${expected}")
            message(FATAL_ERROR "man ${section} ${name} shows:\n${last_output}")
        endif()
    endforeach()
endif()

# The documents name the paths of this prefix, and their links lead somewhere from there.
set(docdir ${prefix}/share/doc/velkcom)
file(READ ${prefix}/share/man/man3/velkcom.3 page)
if(NOT page MATCHES "${docdir}/guide.md" OR NOT page MATCHES "${docdir}/examples")
    message(FATAL_ERROR "velkcom(3) does not name ${docdir}")
endif()
foreach(document guide.md behaviour.md hardware.md CHANGELOG.md LICENSE examples/move_and_wait.c)
    if(NOT EXISTS ${docdir}/${document})
        message(FATAL_ERROR "not installed: share/doc/velkcom/${document}")
    endif()
endforeach()
if(PYTHON)
    file(GLOB documents ${docdir}/*.md)
    run("the links of the installed documents" ${PYTHON} ${SOURCE_DIR}/../docs/doc_links.py
        ${documents})
endif()
if(WITH_HTML AND NOT EXISTS ${docdir}/html/index.html)
    message(FATAL_ERROR "Doxygen was found, but no HTML reference is installed")
endif()

# The uninstall target takes back every file, and the project's own directories.
run("uninstall" ${CMAKE_COMMAND} --build ${BUILD_DIR} --target uninstall)
file(GLOB_RECURSE left LIST_DIRECTORIES true ${prefix}/*)
foreach(path IN LISTS left)
    if(NOT IS_DIRECTORY ${path} OR path MATCHES "velkcom[^/]*$")
        message(FATAL_ERROR "left behind by the uninstall: ${path}")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
