# Stops the configure at once, saying what to use instead, when a MinGW compiler is given in a way
# the kit cannot build with, rather than failing later with a page of errors:
#   - it lacks std::thread and std::mutex, which modhost's checks need: Debian's plain mingw-w64
#     compilers (x86_64-w64-mingw32-g++, the win32 thread model); the kit needs the -posix variant;
#   - it builds for Windows while CMake configures for another system (no CMAKE_SYSTEM_NAME).
# The kit's toolchain files name both the target and the -posix compiler. The modules themselves,
# and a user's modules built against an installed kit, need no threads of the compiler's.
if(NOT CMAKE_CXX_PLATFORM_ID STREQUAL "MinGW")
  return()
endif()
if(WIN32)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
#include <mutex>
#include <thread>
int main() {
    std::mutex m;
    std::thread t([&m] { std::lock_guard<std::mutex> lock(m); });
    t.join();
}]] KIT_HAS_STD_THREAD)
  unset(CMAKE_REQUIRED_QUIET)
  if(KIT_HAS_STD_THREAD)
    return()
  endif()
endif()

get_filename_component(_kit_compiler "${CMAKE_CXX_COMPILER}" NAME)
string(REGEX REPLACE "\\.exe$" "" _kit_posix "${_kit_compiler}")
string(REGEX REPLACE "-(win32|posix)$" "" _kit_posix "${_kit_posix}")
string(APPEND _kit_posix -posix)
if(CMAKE_SIZEOF_VOID_P EQUAL 4 OR _kit_compiler MATCHES "^i[3-6]86-")
  set(_kit_toolchain mingw-x86)
  set(_kit_package g++-mingw-w64-i686-posix)
else()
  set(_kit_toolchain mingw-x64)
  set(_kit_package g++-mingw-w64-x86-64-posix)
endif()
if(WIN32)
  set(_kit_why "dblkit needs std::thread and std::mutex, which ${_kit_compiler} lacks (mingw-w64's win32 thread model).\nUse the posix variant, ${_kit_posix}, through")
else()
  set(_kit_why "${_kit_compiler} builds for Windows, but CMake is configuring for ${CMAKE_SYSTEM_NAME}.\nName the target and the compiler (${_kit_posix}) with")
endif()
find_program(_kit_posix_path NAMES ${_kit_posix} NO_CACHE)
if(_kit_posix_path)
  set(_kit_install "")
else()
  set(_kit_install "${_kit_posix} is not installed here (Debian: apt-get install ${_kit_package}).\n")
endif()
if(PROJECT_IS_TOP_LEVEL)
  set(_kit_preset "  cmake --preset ${_kit_toolchain}   (the same, in build/${_kit_toolchain})\n")
else()
  set(_kit_preset "")
endif()
message(FATAL_ERROR "${_kit_why} the kit's toolchain file, in a new build folder (CMake keeps "
  "the compiler a folder was first configured with):\n${_kit_install}"
  "  cmake -S ${CMAKE_SOURCE_DIR} -B build-win -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/${_kit_toolchain}.cmake\n"
  "${_kit_preset}"
  "An installed kit has the same file in lib/cmake/dblkit/toolchains/.")
