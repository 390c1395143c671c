# A gateway's own sysroot: the target's root folder of an SDK, or the staging folder of a Yocto
# or Buildroot image, with the development files of the module's libraries in it.
#
#   cmake -S . -B build/gw --toolchain cmake/gateway-sysroot.cmake \
#         -DDWL_SYSROOT=/path/to/sysroot -DDWL_TARGET=arm-linux-gnueabihf \
#         [-DDWL_CROSS_PREFIX=/path/to/sdk/bin/arm-linux-gnueabihf-] \
#         -DDWL_MODULE_ONLY=ON -DDWL_PBX_INCLUDE=/path/to/the/gateway/PBX/include
#
# DWL_SYSROOT and DWL_TARGET may also come from the environment. The compilers are
# DWL_CROSS_PREFIX followed by gcc and g++ (default: DWL_TARGET-, found on PATH). Libraries,
# headers, CMake package files and pkg-config files are taken from the sysroot only, never from
# the build machine; programs (pkg-config itself) from the build machine.

foreach(setting DWL_SYSROOT DWL_TARGET DWL_CROSS_PREFIX)
  if(NOT DEFINED ${setting} AND DEFINED ENV{${setting}})
    set(${setting} "$ENV{${setting}}")
  endif()
endforeach()
if(NOT DWL_SYSROOT OR NOT DWL_TARGET)
  message(FATAL_ERROR "gateway-sysroot.cmake: set DWL_SYSROOT (the target's root folder) and DWL_TARGET (its triplet, e.g. arm-linux-gnueabihf)")
endif()
if(NOT IS_DIRECTORY "${DWL_SYSROOT}/usr/include")
  message(FATAL_ERROR "gateway-sysroot.cmake: ${DWL_SYSROOT} has no usr/include")
endif()
if(NOT DEFINED DWL_CROSS_PREFIX)
  set(DWL_CROSS_PREFIX "${DWL_TARGET}-")
endif()
# The compiler checks run in projects of their own, which see these settings only when listed.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DWL_SYSROOT DWL_TARGET DWL_CROSS_PREFIX)

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${DWL_TARGET}")
set(CMAKE_C_COMPILER "${DWL_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${DWL_CROSS_PREFIX}g++")
set(CMAKE_SYSROOT "${DWL_SYSROOT}")
# Debian-style sysroots keep libraries in usr/lib/TRIPLET; others in usr/lib: both are searched.
set(CMAKE_LIBRARY_ARCHITECTURE "${DWL_TARGET}")
set(CMAKE_FIND_ROOT_PATH "${DWL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${DWL_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${DWL_SYSROOT}/usr/lib/${DWL_TARGET}/pkgconfig:${DWL_SYSROOT}/usr/lib/pkgconfig:${DWL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
