# The serial link: frames, the port driver over a fake port, the POSIX port and the codec over
# real ptys.
velk_unit_test(serial_frame_test ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp)
velk_unit_test(serial_port_driver_fake_test ${CMAKE_CURRENT_LIST_DIR}/port_driver_fake_test.cpp)
velk_unit_test(serial_port_posix_pty_test ${CMAKE_CURRENT_LIST_DIR}/port_posix_pty_test.cpp)
if(TARGET velkcom_sim)
    velk_unit_test(serial_frame_codec_pty_test ${CMAKE_CURRENT_LIST_DIR}/frame_codec_pty_test.cpp)
endif()
# The trace through the exported functions, against the simulator on a pty.
if(TARGET velkcom_sim)
    velk_unit_test(trace_pty_test ${CMAKE_CURRENT_LIST_DIR}/trace_pty_test.cpp)
endif()
