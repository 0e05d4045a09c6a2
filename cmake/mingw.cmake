# What both mingw-w64 toolchains share; the including file sets KIT_MINGW_TRIPLE first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${KIT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KIT_MINGW_TRIPLE}-windres)
# Libraries and headers are looked for only under this target's roots: the mingw-w64
# sysroot, and each prefix named in CMAKE_FIND_ROOT_PATH or CMAKE_PREFIX_PATH (such as a kit
# installed for this target), never among the build machine's own.
string(REPLACE ":" ";" _kit_env_prefixes "$ENV{CMAKE_PREFIX_PATH}")
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${KIT_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH} ${_kit_env_prefixes})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages are looked for under those roots first, then as named (BOTH): a project may add a
# prefix to CMAKE_PREFIX_PATH in its own CMakeLists, after this file has run. A kit of another
# target found that way refuses the project in its version file, and the search goes on.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Executables carry their runtime too, so Wine needs no compiler DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
