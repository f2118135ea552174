# The public headers compile as C89 (and as strict C99) under -Wpedantic, as part of the build.
foreach(standard 90 99)
    add_library(velk_headers_c${standard} OBJECT ${CMAKE_CURRENT_LIST_DIR}/public_headers.c)
    target_include_directories(velk_headers_c${standard} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    set_target_properties(velk_headers_c${standard} PROPERTIES
        C_STANDARD ${standard} C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
    target_compile_options(velk_headers_c${standard} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endforeach()
