# velkctl mqtt: the gateway to an MQTT 5 broker, on libmosquitto (Debian's libmosquitto-dev),
# found through pkg-config; where it is missing, velkctl is built without it and "mqtt" says
# so. The broker is never ours: the tests start Debian's mosquitto.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND AND NOT WIN32)
    pkg_check_modules(MOSQUITTO QUIET IMPORTED_TARGET GLOBAL libmosquitto)
endif()
if(NOT MOSQUITTO_FOUND)
    message(STATUS "libmosquitto not found: velkctl is built without \"mqtt\"")
    return()
endif()

# The gateway, apart from main, so that the tests and the benchmark can reach its pieces.
add_library(velkctl_mqtt STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/velkctl/mqtt_connection.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/velkctl/mqtt_gateway.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/velkctl/mqtt_options.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/velkctl/mqtt_request.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/velkctl/mqtt_topics.cpp)
target_link_libraries(velkctl_mqtt PUBLIC velkctl_panel PkgConfig::MOSQUITTO)
target_link_libraries(velkctl PRIVATE velkctl_mqtt)
target_compile_definitions(velkctl PRIVATE VELKCTL_MQTT=1)
