# 32-bit x86 Linux, built with -m32 on an x86-64 machine (g++-N-multilib) and run under qemu-i386
# user emulation. SSE2 arithmetic makes each double operation round once, as on x86-64, instead of
# going through the x87's extended precision.
#
# The versioned g++-N-multilib, unlike gcc-multilib, can stand beside the aarch64 cross compiler,
# but it lacks the /usr/include/asm link: the x86 asm headers are added last on the include path.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse -idirafter /usr/include/x86_64-linux-gnu")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse -idirafter /usr/include/x86_64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# The i386 libraries and packages share the build machine's folders (multilib), so there is no
# root of their own to search: a 64-bit dblkit found there refuses the project in its version
# file, and the search goes on, to an i386 kit named in CMAKE_PREFIX_PATH.
# Without qemu the programs build but cannot run; the kit's tests then report a skip.
find_program(KIT_QEMU_I386 qemu-i386)
if(KIT_QEMU_I386)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIT_QEMU_I386})
endif()
