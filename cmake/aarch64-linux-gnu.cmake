# Cross build for 64-bit ARM Linux on an x86_64 Debian machine: Debian's cross compiler, the build's
# libraries (protobuf, libdbus, fmt, asio, gtest, the Python headers) from
# Debian's arm64 packages unpacked into a sysroot (scripts/aarch64.sh makes it under build/aarch64),
# and the host's protoc for the generated code. QZ_AARCH64_SYSROOT names another sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(DEFINED ENV{QZ_AARCH64_SYSROOT})
  set(QZ_AARCH64_SYSROOT $ENV{QZ_AARCH64_SYSROOT})
else()
  get_filename_component(QZ_AARCH64_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build/aarch64/sysroot ABSOLUTE)
endif()
if(NOT EXISTS ${QZ_AARCH64_SYSROOT}/usr/include)
  message(FATAL_ERROR "no aarch64 sysroot at ${QZ_AARCH64_SYSROOT}: scripts/wheel --target aarch64 makes it")
endif()

# Headers and libraries come only from the sysroot, programs (protoc, pkg-config) only from the host.
# The compiler keeps its own C and C++ headers ahead of the sysroot's.
set(CMAKE_SYSROOT ${QZ_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${QZ_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The multiarch pyconfig.h that the Python headers include lives under the sysroot's usr/include.
file(GLOB _qz_python_include LIST_DIRECTORIES true ${QZ_AARCH64_SYSROOT}/usr/include/python3.[0-9]*)
list(GET _qz_python_include 0 Python_INCLUDE_DIR)
set(Python3_INCLUDE_DIR ${Python_INCLUDE_DIR})

set(ENV{PKG_CONFIG_SYSROOT_DIR} ${QZ_AARCH64_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} ${QZ_AARCH64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${QZ_AARCH64_SYSROOT}/usr/share/pkgconfig)

# The C++ tests run under user-mode emulation (scripts/aarch64.sh picks the emulator).
if(DEFINED ENV{QZ_AARCH64_QEMU})
  set(CMAKE_CROSSCOMPILING_EMULATOR $ENV{QZ_AARCH64_QEMU} -L ${QZ_AARCH64_SYSROOT})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${QZ_AARCH64_SYSROOT})
endif()
