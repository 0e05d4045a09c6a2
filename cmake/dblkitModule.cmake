# dblkit_add_module(NAME SOURCES source... EXPORTS name...)
#
# Builds a module that hosts load by path at run time: a MODULE library named NAME.so or NAME.dll
# (no prefix, no SONAME, no version links, no import library) whose dynamic symbol table holds
# exactly EXPORTS, all plain functions:
#   - every symbol hidden by default; a linker version script (ELF) or .def file (PE) lists the
#     exports, so nothing the standard library instantiates leaks out;
#   - -Wl,--no-undefined (unless DBLKIT_MODULE_ALLOW_UNDEFINED is set);
#   - GCC: -fno-gnu-unique, since a GNU "unique" symbol would keep the module from unloading;
#   - MinGW: libgcc, libstdc++ and winpthread linked statically, so that the DLL imports only
#     system DLLs and loads on a machine without a compiler runtime;
#   - a test, exports_NAME, registered with ctest, that checks the built module's export table
#     (and on Windows its imports) against the rule: the functions declared with DBLKIT_API are
#     exactly EXPORTS, and the module exports exactly those (CheckExports.cmake). Without
#     enable_testing() in the calling directory, or without nm and objdump, the configure warns.
# The module is linked to dblkit::cxx, for dblkit.h and the kit's C++ helpers (C++20).
#
# It may be called from any scope: inside a function, or in another directory than the one that
# ran find_package(dblkit) (then with GLOBAL, so that the dblkit:: targets are seen there).

function(dblkit_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;EXPORTS")
  if(NOT arg_SOURCES OR NOT arg_EXPORTS)
    message(FATAL_ERROR "dblkit_add_module(${name}): SOURCES and EXPORTS are both needed")
  endif()
  if(NOT TARGET dblkit::cxx)  # the function is global, find_package's imported targets are not
    message(FATAL_ERROR "dblkit_add_module(${name}): dblkit::cxx is not seen in ${CMAKE_CURRENT_SOURCE_DIR}: "
                        "find_package(dblkit) ran in another directory (or not at all). Call find_package(dblkit ... GLOBAL) "
                        "there, or find_package(dblkit) in this directory or above it.")
  endif()
  add_library(${name} MODULE ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE dblkit::cxx)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)

  if(WIN32)
    list(JOIN arg_EXPORTS "\n  " lines)
    set(def ${CMAKE_CURRENT_BINARY_DIR}/${name}.def)
    file(WRITE ${def} "LIBRARY ${name}\nEXPORTS\n  ${lines}\n")
    target_sources(${name} PRIVATE ${def})
    if(MINGW)
      target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
    endif()
  else()
    list(JOIN arg_EXPORTS ";\n    " lines)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
    file(WRITE ${script} "{\n  global:\n    ${lines};\n  local: *;\n};\n")
    target_link_options(${name} PRIVATE -Wl,--version-script=${script})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${script})
    if(NOT DBLKIT_MODULE_ALLOW_UNDEFINED)
      # Every symbol resolved at link time, not first at load. A sanitizer build, whose runtime
      # comes from the host process, sets DBLKIT_MODULE_ALLOW_UNDEFINED.
      target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-gnu-unique>)
    endif()
  endif()

  if(DBLKIT_NO_EXPORT_TESTS)  # set by the kit for its own modules when its tests are off
    return()
  endif()
  if(NOT CMAKE_NM AND NOT CMAKE_OBJDUMP)
    message(WARNING "dblkit_add_module(${name}): neither nm nor objdump was found, so no test checks "
                    "the module's export table. Install binutils (or the cross binutils of this target), "
                    "or set CMAKE_NM / CMAKE_OBJDUMP.")
    return()
  endif()
  # CMAKE_CURRENT_FUNCTION_LIST_DIR, not a variable set when this file was read: that one would
  # be out of scope where find_package ran in a function or in another directory.
  add_test(NAME exports_${name}
           COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${name}> "-DOBJECTS=$<TARGET_OBJECTS:${name}>"
                   "-DEXPORTS=${arg_EXPORTS}" -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP}
                   -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CheckExports.cmake)
  # Whether testing is on is known only at the end of the directory (enable_testing() may come
  # after this call); CMAKE_TESTING_ENABLED is what enable_testing() sets for its directory.
  # (EVAL: a deferred call's own arguments would be read only when it runs.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _dblkit_check_testing [[${name}]])")
endfunction()

function(_dblkit_check_testing name)
  if(NOT CMAKE_TESTING_ENABLED)
    message(WARNING "dblkit_add_module(${name}): testing is not enabled in ${CMAKE_CURRENT_SOURCE_DIR}, so "
                    "the module's export test, exports_${name}, is not registered. Call enable_testing() "
                    "(or include(CTest)) in this directory or above it, before add_subdirectory().")
  endif()
endfunction()
