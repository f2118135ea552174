# Cross-build for Windows: clang and lld targeting mingw-w64, so that every binary comes with
# CodeView debug information in a PDB beside it, which Windows debuggers read. Debian's
# mingw-w64 gives the headers and the C runtime, and its -posix GCC the C++ library, libgcc and
# winpthread (std::thread for the tests and tools). Programs run under wine when CTest runs them.
# Included by the toolchain file of each processor, which sets CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)
# The oldest Windows whose functions the DLL imports (GetTickCount64, InitOnce, SRW locks,
# CancelIoEx): Vista, 6.0. The PE headers say so, and an older Windows refuses it cleanly.
set(CMAKE_SYSTEM_VERSION 6.0)
set(VELK_MINGW_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${VELK_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${VELK_MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${VELK_MINGW_TRIPLE}-windres)
# Import libraries of short import members, which MSVC's linker takes also under /SAFESEH.
set(CMAKE_DLLTOOL llvm-dlltool)
set(CMAKE_NM llvm-nm)
set(CMAKE_AR llvm-ar)
set(CMAKE_RANLIB llvm-ranlib)
set(CMAKE_FIND_ROOT_PATH /usr/${VELK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()

# clang finds no GCC under a versioned name such as 12-posix: name its directory, whose
# crtbegin.o registers the unwind tables that 32-bit exceptions need, and its C++ headers.
file(GLOB VELK_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${VELK_MINGW_TRIPLE}/*-posix)
list(SORT VELK_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET VELK_MINGW_GCC_DIRS 0 VELK_MINGW_GCC)
if(NOT VELK_MINGW_GCC)
    message(FATAL_ERROR "no /usr/lib/gcc/${VELK_MINGW_TRIPLE}/*-posix (scripts/deps --with-windows)")
endif()
set(VELK_CXX_INCLUDES "-isystem ${VELK_MINGW_GCC}/include/c++")
string(APPEND VELK_CXX_INCLUDES " -isystem ${VELK_MINGW_GCC}/include/c++/${VELK_MINGW_TRIPLE}")
string(APPEND VELK_CXX_INCLUDES " -isystem ${VELK_MINGW_GCC}/include/c++/backward")
set(CMAKE_C_FLAGS_INIT "-B${VELK_MINGW_GCC} -gcodeview")
set(CMAKE_CXX_FLAGS_INIT "-B${VELK_MINGW_GCC} -gcodeview ${VELK_CXX_INCLUDES}")
# Each binary's PDB beside it, named in the binary without a directory (so that a debugger
# looks beside the binary, wherever it was installed); no symbol table left in the binary.
# (-gcodeview, which the compile flags carry to the link, means nothing there.)
set(VELK_MINGW_LINK "-fuse-ld=lld -pthread -L${VELK_MINGW_GCC} -Wno-unused-command-line-argument")
string(APPEND VELK_MINGW_LINK " -Wl,--pdb= -Wl,--strip-all")
string(APPEND VELK_MINGW_LINK " -Wl,--Xlink=-pdbaltpath:%_PDB%")
string(APPEND VELK_MINGW_LINK " -Wl,--major-os-version=6 -Wl,--minor-os-version=0")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${VELK_MINGW_LINK}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${VELK_MINGW_LINK}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${VELK_MINGW_LINK}")
