# CMake generated Testfile for 
# Source directory: /work/main/tests/executive
# Build directory: /work/main/build/tests/executive
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/main/build/tests/executive/executive_test[1]_include.cmake")
