# Cross build for the 32-bit ARM gateway with Debian's arm-linux-gnueabihf toolchain and the
# :armhf multiarch -dev packages (scripts/setup --armhf installs both).
#
# The libraries come from the multiarch folders /usr/lib/arm-linux-gnueabihf and
# /usr/include/arm-linux-gnueabihf, where the :armhf packages put them next to the native ones;
# the cross compiler searches them itself. CMake looks only there for libraries, headers and
# package files (never in the native x86_64 folders), and pkg-config reads only the armhf .pc
# files.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and gtest_discover_tests' listing of their cases) run under qemu-arm. It uses
# the armhf C library of the multiarch packages (libc6:armhf, /lib/ld-linux-armhf.so.3), the one
# the :armhf libraries were built against. No "-L /usr/arm-linux-gnueabihf": that would load the
# cross toolchain's copy of the C library beside the multiarch one, and threads crash.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
