# The 32-bit build: the board's word is 32 bits, and some faults show only
# with 32-bit pointers and longs.  The host's compilers with -m32 and the
# i386 libraries of the multilib packages (scripts/install-deps); GoogleTest
# is built from its sources, as the packaged libraries are 64-bit.
#
#   cmake -S . -B build/m32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/m32.cmake
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
# pkg-config (libmicrohttpd) reads the i386 packages' files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(BRISA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build the tests with")
set(BRISA_BENCHMARKS OFF CACHE BOOL "Build the benchmarks")
