# 64-bit ARM Linux, cross-built with Debian's aarch64-linux-gnu toolchain (g++-aarch64-linux-gnu)
# and run under qemu-aarch64 user emulation, with the cross sysroot for its loader and libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(KIT_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
# Libraries and headers are looked for only under this target's roots: the sysroot, and
# each prefix named in CMAKE_FIND_ROOT_PATH or CMAKE_PREFIX_PATH (such as a kit installed for
# this target), never among the build machine's own.
string(REPLACE ":" ";" _kit_env_prefixes "$ENV{CMAKE_PREFIX_PATH}")
list(APPEND CMAKE_FIND_ROOT_PATH ${KIT_AARCH64_SYSROOT} ${CMAKE_PREFIX_PATH} ${_kit_env_prefixes})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages are looked for under those roots first, then as named (BOTH): a project may add a
# prefix to CMAKE_PREFIX_PATH in its own CMakeLists, after this file has run. A kit of another
# target found that way refuses the project in its version file, and the search goes on.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Without qemu the programs build but cannot run; the kit's tests then report a skip.
find_program(KIT_QEMU_AARCH64 qemu-aarch64)
if(KIT_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIT_QEMU_AARCH64} -L ${KIT_AARCH64_SYSROOT})
endif()
