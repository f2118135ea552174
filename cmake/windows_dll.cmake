# velkcom.dll: the 84 functions of src/velkcom.def under their plain names, each with the
# ordinal the .def fixes for good (a program that imports by ordinal finds the same function in
# every version), importing only KERNEL32 and the C runtime (libgcc, libstdc++ and winpthread
# are linked in).
set(VELK_DEF ${PROJECT_SOURCE_DIR}/src/velkcom.def)
set_target_properties(velkcom PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
    LINK_DEPENDS ${VELK_DEF})
target_link_options(velkcom PRIVATE ${VELK_DEF} -static -static-libgcc -static-libstdc++)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # __stdcall functions: exported undecorated, and an import library made from the .def with
    # the decorated names that callers of the header reference (move_abs@8 imports move_abs).
    # llvm-dlltool makes it of short import members, which MSVC's linker takes under /SAFESEH,
    # named after the DLL alone.
    target_link_options(velkcom PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup)
    set(VELK_DEF32 ${CMAKE_CURRENT_BINARY_DIR}/velkcom32.def)
    add_custom_command(TARGET velkcom POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DCORE=$<TARGET_FILE:velk_core>
            -DDEF=${VELK_DEF} -DOUT=${VELK_DEF32} -P ${PROJECT_SOURCE_DIR}/cmake/stdcall_def.cmake
        COMMAND ${CMAKE_DLLTOOL} -m i386 -k -d ${VELK_DEF32} -D velkcom.dll
            -l $<TARGET_LINKER_FILE:velkcom>
        VERBATIM)
    add_dependencies(velkcom velk_core)
endif()
