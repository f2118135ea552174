# Each area keeps its tests with several processes in a file of its own beside this one.
velk_include_tests(descriptors fork process stress)
