# 64-bit Windows DLLs cross-built with mingw-w64; tests run under Wine.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(KIT_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
find_program(KIT_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(KIT_WINE64 NAMES wine64 wine)
if(KIT_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIT_WINE64})
endif()
