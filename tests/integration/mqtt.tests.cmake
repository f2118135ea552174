# velkctl mqtt against a broker of each test's own: Debian's mosquitto (and mosquitto_passwd
# for its password file), with certificates made by openssl; the test's client speaks MQTT 5
# through libmosquitto. Left out, with a note, where velkctl has no mqtt or a program is
# missing (scripts/deps installs them).
find_program(VELK_MOSQUITTO mosquitto PATHS /usr/sbin /usr/local/sbin)
find_program(VELK_MOSQUITTO_PASSWD mosquitto_passwd)
find_program(VELK_OPENSSL openssl)
if(NOT TARGET velkctl_mqtt OR NOT VELK_MOSQUITTO OR NOT VELK_MOSQUITTO_PASSWD OR NOT VELK_OPENSSL)
    message(STATUS "mosquitto, mosquitto_passwd or openssl not found: no tests of velkctl mqtt")
    return()
endif()

add_library(velk_mqtt_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/mqtt_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/program_run.cpp)
target_link_libraries(velk_mqtt_fixture PUBLIC velk_test_support velkcom_sim PkgConfig::MOSQUITTO
    GTest::gtest)
target_compile_definitions(velk_mqtt_fixture PUBLIC VELKCTL="$<TARGET_FILE:velkctl>"
    VELK_MOSQUITTO="${VELK_MOSQUITTO}" VELK_MOSQUITTO_PASSWD="${VELK_MOSQUITTO_PASSWD}"
    VELK_OPENSSL="${VELK_OPENSSL}")

# Not linked with the library: the gateways under test are velkctl processes; the drives are
# simulated in the test itself, so that it reads their state directly.
add_executable(velkctl_mqtt_test ${CMAKE_CURRENT_LIST_DIR}/mqtt_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mqtt_machines_test.cpp)
target_link_libraries(velkctl_mqtt_test PRIVATE velk_mqtt_fixture GTest::gtest GTest::gmock
    GTest::gtest_main)
add_dependencies(velkctl_mqtt_test velkctl)
gtest_discover_tests(velkctl_mqtt_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 240)
