# Cross-builds for aarch64 with Debian's cross toolchain (g++-aarch64-linux-gnu)
# against the arm64 multiarch packages (libnanopb-dev:arm64, libgtest-dev:arm64,
# libgmock-dev:arm64), and runs the programs it builds under qemu-user, so
# ctest runs every test program emulated. scripts/setup.sh's
# zs_install_aarch64_toolchain installs all of it.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries and CMake packages come from the arm64 multiarch directories
# (/usr/lib/aarch64-linux-gnu, headers shared in /usr/include) and the cross
# toolchain's own root; programs such as nanopb_generator from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# CMake does not look in /usr/lib/x86_64-linux-gnu for aarch64-linux-gnu;
# ignoring it makes sure no x86-64 library or package is ever picked up.
list(APPEND CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake
     /lib/x86_64-linux-gnu)

# ctest runs each test program through qemu-user, whose -L looks the guest's
# paths up first under the cross toolchain's root (its loader, libc,
# libstdc++); nanopb and GoogleTest are linked in statically. The guest's
# library path names that root too: libzstd-dev:arm64 brings Debian's own
# arm64 libc into the machine's ld.so.cache, and that libc beside the cross
# toolchain's loader (another build of glibc) hangs the first thread created.
find_program(ZS_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZS_QEMU_AARCH64} -L /usr/aarch64-linux-gnu
    -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
