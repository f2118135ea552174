# Installation, the CMake package and the pkg-config file.
install(TARGETS velkcom EXPORT velkcomTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/velkcom.h ${PROJECT_SOURCE_DIR}/include/velkcom_text.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT velkcomTargets NAMESPACE velkcom:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velkcom)

include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/velkcomConfig.cmake.in
    ${PROJECT_BINARY_DIR}/velkcomConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velkcom)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velkcomConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velkcomConfig.cmake ${PROJECT_BINARY_DIR}/velkcomConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velkcom)

# The prefix is found from the file's own place, so that an install under any --prefix (or a
# moved one) still points at itself.
file(RELATIVE_PATH VELKCOM_PC_PREFIX
    ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VELKCOM_PC_PREFIX "${VELKCOM_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/velkcom.pc.in ${PROJECT_BINARY_DIR}/velkcom.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velkcom.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The tools beside the library (velkcom-sim installs itself with the simulator), and the C
# examples to copy.
if(TARGET velkctl)
    install(TARGETS velkctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/examples/link_from_ini.c ${PROJECT_SOURCE_DIR}/examples/move_and_wait.c
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cmake --build build --target uninstall: takes back what the last cmake --install of this
# build put in place.
add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
        -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
    COMMENT "Removing what cmake --install put in place" VERBATIM)
