# velkctl serve: the commissioning page, on GNU libmicrohttpd (Debian's libmicrohttpd-dev),
# whose limits on connections, connections per client, memory per request and idle time hold
# against slow and oversized requests. The tests and the benchmark speak to it with
# cpp-httplib's client (libcpp-httplib-dev). Both are found through pkg-config; where one is
# missing, velkctl is built without the page and "serve" says so.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND AND NOT WIN32)
    pkg_check_modules(MHD QUIET IMPORTED_TARGET GLOBAL libmicrohttpd)
    pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
if(NOT MHD_FOUND OR NOT HTTPLIB_FOUND)
    message(STATUS "libmicrohttpd or cpp-httplib not found: velkctl is built without \"serve\"")
    return()
endif()

set(VELKCTL_PAGE_FILES
    ${CMAKE_CURRENT_SOURCE_DIR}/velkctl/page/index.html
    ${CMAKE_CURRENT_SOURCE_DIR}/velkctl/page/page.css
    ${CMAKE_CURRENT_SOURCE_DIR}/velkctl/page/page.js)
string(REPLACE ";" "|" VELKCTL_PAGE_LIST "${VELKCTL_PAGE_FILES}")
set(VELKCTL_PAGE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/velkctl_page_files.cpp)
add_custom_command(OUTPUT ${VELKCTL_PAGE_SOURCE}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${VELKCTL_PAGE_SOURCE} -DNAMESPACE=velkctl::page
        -DFILES=${VELKCTL_PAGE_LIST} -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${VELKCTL_PAGE_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding velkctl's page" VERBATIM)

# The server, apart from main, so that the tests and the benchmark can hold one of their own.
add_library(velkctl_serve STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/velkctl/serve_http.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/velkctl/serve_connections.cpp
    ${VELKCTL_PAGE_SOURCE})
target_link_libraries(velkctl_serve PUBLIC velkctl_panel PkgConfig::MHD)
target_link_libraries(velkctl PRIVATE velkctl_serve)
target_compile_definitions(velkctl PRIVATE VELKCTL_SERVE=1)
