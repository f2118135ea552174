# Each area keeps its tests through the exported functions and the programs in a file of its own
# beside this one.
velk_include_tests(bad_input demo exchange line_loss link ops package python velkctl)
