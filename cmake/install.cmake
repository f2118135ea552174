# Installation, the CMake package and the pkg-config file.
install(TARGETS velkcom EXPORT velkcomTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/velkcom.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT velkcomTargets NAMESPACE velkcom:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velkcom)

include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/velkcomConfig.cmake.in
    ${PROJECT_BINARY_DIR}/velkcomConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velkcom)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velkcomConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velkcomConfig.cmake ${PROJECT_BINARY_DIR}/velkcomConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velkcom)

configure_file(${PROJECT_SOURCE_DIR}/cmake/velkcom.pc.in ${PROJECT_BINARY_DIR}/velkcom.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velkcom.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
