# CMake generated Testfile for 
# Source directory: /work/main/verify
# Build directory: /work/main/build/verify
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
