# 32-bit Windows DLLs cross-built with mingw-w64, SSE2 arithmetic as on i386 Linux. Nothing here
# can run them: the tests check their export tables and imports only.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KIT_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
