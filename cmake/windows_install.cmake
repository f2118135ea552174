# What a Windows build installs, and its zip (cpack, or the build's "package" target):
# velkcom-<version>-win64.zip or -win32.zip with the DLL, its import library and .def, the
# headers, velkctl.exe and the demo, each binary's PDB beside it, the licence and a README for
# Windows users. The installed binaries lose the DWARF that the C runtime's libraries bring
# along: their debug information is the PDB's.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(VELK_WINDOWS_ARCH win64)
    set(VELK_WINDOWS_BITS 64-bit)
    set(VELK_DEF_INSTALLED ${PROJECT_SOURCE_DIR}/src/velkcom.def)
else()
    set(VELK_WINDOWS_ARCH win32)
    set(VELK_WINDOWS_BITS 32-bit)
    # The decorated names of the __stdcall functions, from which lib.exe or dlltool make an
    # import library that C callers link.
    set(VELK_DEF_INSTALLED ${PROJECT_BINARY_DIR}/src/velkcom32.def)
endif()
set(VELK_PRODUCT_PROGRAMS velkcom velkctl velkcom-demo)

install(TARGETS ${VELK_PRODUCT_PROGRAMS} COMPONENT windows
    RUNTIME DESTINATION bin
    ARCHIVE DESTINATION lib)
foreach(target ${VELK_PRODUCT_PROGRAMS})
    install(FILES $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.pdb
        DESTINATION bin COMPONENT windows)
    install(CODE "execute_process(COMMAND llvm-objcopy --strip-debug
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/$<TARGET_FILE_NAME:${target}>\"
        COMMAND_ERROR_IS_FATAL ANY)" COMPONENT windows)
endforeach()
install(FILES ${VELK_DEF_INSTALLED} RENAME velkcom.def DESTINATION lib COMPONENT windows)
install(FILES ${PROJECT_SOURCE_DIR}/include/velkcom.h ${PROJECT_SOURCE_DIR}/include/velkcom_text.h
    DESTINATION include COMPONENT windows)
configure_file(${PROJECT_SOURCE_DIR}/docs/README-Windows.txt ${PROJECT_BINARY_DIR}/README.txt @ONLY
    NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt COPYONLY)
install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt
    DESTINATION . COMPONENT windows)

# The zip holds what is above, not the Python package (which installs for Linux hosts).
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME velkcom)
set(CPACK_PACKAGE_VENDOR "${VELK_RC_COMPANY}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME velkcom-${PROJECT_VERSION}-${VELK_WINDOWS_ARCH})
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};windows;/")
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)
