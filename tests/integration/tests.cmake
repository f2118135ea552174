# Each area keeps its tests through the exported functions and the programs in a file of its own
# beside this one.
velk_include_tests(bad_input baud_code demo exchange line_loss link mqtt noisy_line ops package python
    velkctl)
