# Read by cpack: a Debian package installs into /usr, never into /usr/local or elsewhere.
if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "this build is configured for the prefix ${CPACK_PACKAGING_INSTALL_PREFIX}; "
        "the Debian package needs /usr: scripts/package configures a build for it")
endif()
