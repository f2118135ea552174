# The Debian package of the library and its tools, made by CPack from the install rules: one
# package, velkcom_<version>-<release>_<arch>.deb, which "apt install ./velkcom_*.deb"
# installs with what it needs. scripts/package configures a build for it (the prefix /usr,
# Debian's build flags) and makes it.
#
# One package rather than a runtime, -dev and tools split: nothing else is packaged against
# the library, and the tools, the header and the Python package are small beside it.
set(VELKCOM_PACKAGE_MAINTAINER "The VELKCOM authors <velkcom@example.org>" CACHE STRING
    "The Maintainer of the Debian package (\"Name <address>\")")
set(VELKCOM_PACKAGE_RELEASE 1 CACHE STRING "The Debian revision of the package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkcom)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The VELKCOM authors")
set(CPACK_PACKAGE_CONTACT "${VELKCOM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "servo drives on one serial line: library, tools, simulator")
set(CPACK_PACKAGE_DESCRIPTION
    "VELKCOM drives up to sixteen servo drives on one serial line through 84 plain C
functions: bring the link up, move, jog, home and stop axes, switch servos,
read status, read and write drive memory, parameter and point tables.
.
This package holds the shared library, its header, CMake and pkg-config files
and manual pages (one per function), the command-line tool velkctl, the drive
simulator velkcom-sim, the Python package velkcom, the guide and examples.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELKCOM_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the binaries' own needs (dpkg-shlibdeps). For the library a shlibs file, so
# that packages built against it depend on this one, and the ldconfig trigger (CPack's
# maintainer scripts call ldconfig as well, which lintian only warns about).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Installed with the package's own prefix, so that the paths written at install time are the
# installed ones.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

# What Debian asks of a package beyond the install (the copyright file, the changelogs,
# compressed manual pages), done on the files cpack is about to pack; and the prerm that takes
# the byte code Python writes beside the package's modules.
string(TIMESTAMP VELKCOM_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(VELKCOM_PACKAGE_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(VELKCOM_PACKAGE_PYTHON_DIR ${CMAKE_INSTALL_PREFIX}/${VELKCOM_PYTHON_INSTALL_DIR}/velkcom)
configure_file(${PROJECT_SOURCE_DIR}/cmake/package_staging.cmake.in
    ${PROJECT_BINARY_DIR}/package/staging.cmake @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/package_prerm.in ${PROJECT_BINARY_DIR}/package/prerm @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
file(WRITE ${PROJECT_BINARY_DIR}/package/triggers "activate-noawait ldconfig\n")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/package/staging.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package/prerm
    ${PROJECT_BINARY_DIR}/package/triggers)
# A package for /usr only: a build for another prefix is refused when cpack runs.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_prefix_check.cmake)
include(CPack)
