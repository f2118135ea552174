# Each area of the code keeps its unit tests in a file of its own beside this one.
velk_include_tests(platform pure serial sim tools)
