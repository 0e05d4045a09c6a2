# dblkit_add_module(NAME SOURCES source... [EXPORTS export...] [CHECK_OPTIONS option...] [NO_CHECK])
#
# EXPORTS may be left out for a module that describes itself (dblkit/typed.h, DBLKIT_C_DESCRIPTION):
# its export list, version script or .def file and its check's signatures then come from the
# description, read from its compiled objects before the link (DescribedExports.cmake); given
# EXPORTS that disagree with the description fail the build, naming the export.
#
# An export is its name, for one of the kit's seven exports (InitializeClass), or its name and
# signature as modhost reads them, Name:ARGS>R (SeriesAdd:dd>d: ARGS up to four of d for double
# and s for const char*, R d or s), so that the check below can call it.
#
# Builds a module that hosts load by path at run time: a MODULE library named NAME.so or NAME.dll
# (no prefix, no SONAME, no version links, no import library) whose dynamic symbol table holds
# exactly EXPORTS, all plain functions:
#   - every symbol hidden by default; a linker version script (ELF) or .def file (PE) lists the
#     exports, so nothing the standard library instantiates leaks out;
#   - -Wl,--no-undefined (unless DBLKIT_MODULE_ALLOW_UNDEFINED is set);
#   - GCC: -fno-gnu-unique, since a GNU "unique" symbol would keep the module from unloading;
#   - GCC and Clang (MinGW's too): linked with -fno-fast-math -fno-unsafe-math-optimizations, so
#     that the flags a module is compiled with do not link start-up code that sets the host's
#     flush-to-zero (-Ofast still does: build with -O3 -ffast-math instead);
#   - MinGW: libgcc, libstdc++ and winpthread linked statically, so that the DLL imports only
#     system DLLs and loads on a machine without a compiler runtime;
#   - a test, exports_NAME, registered with ctest, that checks the built module's export table
#     (and on Windows its imports) against the rule: the functions declared with DBLKIT_API are
#     exactly EXPORTS, and the module exports exactly those (CheckExports.cmake). Without
#     enable_testing() in the calling directory, or without nm and objdump, the configure warns;
#   - a test, check_NAME, that runs `modhost --check` on the built module with CHECK_OPTIONS
#     (--trusted-handles, --threads, --strict) where this machine can run modhost: natively, or
#     under the build's emulator (Wine, qemu). An export listed by name alone that is not the
#     kit's is named as not checked. Where valgrind is found, the checks' calls run again under
#     its analyzers (CHECK_OPTIONS --fast leaves them out). NO_CHECK leaves the test out;
#   - on Unix the C math library (libm), which a C module must otherwise name itself.
# The module is linked to dblkit::cxx, for dblkit.h and the kit's C++ helpers (C++20).
#
# It may be called from any scope: inside a function, or in another directory than the one that
# ran find_package(dblkit) (then with GLOBAL, so that the dblkit:: targets are seen there).

function(dblkit_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_CHECK" "" "SOURCES;EXPORTS;CHECK_OPTIONS")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "dblkit_add_module(${name}): SOURCES are needed")
  endif()
  set(listed ${arg_EXPORTS})
  if(NOT TARGET dblkit::cxx)  # the function is global, find_package's imported targets are not
    message(FATAL_ERROR "dblkit_add_module(${name}): dblkit::cxx is not seen in ${CMAKE_CURRENT_SOURCE_DIR}: "
                        "find_package(dblkit) ran in another directory (or not at all). Call find_package(dblkit ... GLOBAL) "
                        "there, or find_package(dblkit) in this directory or above it.")
  endif()
  # Name:ARGS>R -> the name for the export list, and --sig Name:ARGS>R for the check.
  set(signatures "")
  set(names "")
  foreach(export IN LISTS arg_EXPORTS)
    if(export MATCHES "^([^:]+):")
      list(APPEND names "${CMAKE_MATCH_1}")
      list(APPEND signatures --sig "${export}")
    else()
      # A kit export is known by its name; any other cannot be called without a signature, and
      # the check names it as not checked (as a module of 0.2, which listed names alone, has them).
      list(APPEND names "${export}")
      list(APPEND signatures --unchecked "${export}")
    endif()
  endforeach()
  set(arg_EXPORTS ${names})
  add_library(${name} MODULE ${arg_SOURCES})
  # Before the link, the description in the module's objects: the export list of a module given
  # no EXPORTS, and a build that fails where given EXPORTS disagree with it.
  add_custom_command(TARGET ${name} PRE_LINK
                     COMMAND ${CMAKE_COMMAND} -DNAME=${name} "-DOBJECTS=$<TARGET_OBJECTS:${name}>" "-DLISTED=${listed}"
                             -DOUT=${CMAKE_CURRENT_BINARY_DIR} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/DescribedExports.cmake
                     VERBATIM)
  set(exports_file "")
  if(NOT arg_EXPORTS)
    set(exports_file ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
  endif()
  target_link_libraries(${name} PRIVATE dblkit::cxx)
  if(UNIX AND NOT APPLE)
    # The C math library, which a C++ module gets through its runtime and a C one must name
    # (with -Wl,--no-undefined its link fails without it).
    target_link_libraries(${name} PRIVATE m)
  endif()
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)

  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT MSVC)
    # Linked with -ffast-math or -funsafe-math-optimizations in the flags, GCC and Clang (MinGW's
    # too) add start-up code that sets flush-to-zero in the process that loads the module: the
    # host's arithmetic would change. Compiled with them, the module keeps their effect on its own code.
    target_link_options(${name} PRIVATE -fno-fast-math -fno-unsafe-math-optimizations)
  endif()

  if(WIN32)
    list(JOIN arg_EXPORTS "\n  " lines)
    set(def ${CMAKE_CURRENT_BINARY_DIR}/${name}.def)
    if(exports_file)  # written before the link; the linker is given the file itself
      if(NOT EXISTS ${def})
        file(WRITE ${def} "LIBRARY ${name}\nEXPORTS\n")
      endif()
      target_link_options(${name} PRIVATE $<IF:$<BOOL:${MSVC}>,/DEF:${def},${def}>)
    else()
      file(WRITE ${def} "LIBRARY ${name}\nEXPORTS\n  ${lines}\n")
      target_sources(${name} PRIVATE ${def})
    endif()
    if(MINGW)
      target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
    endif()
  else()
    list(JOIN arg_EXPORTS ";\n    " lines)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
    if(NOT exports_file)
      file(WRITE ${script} "{\n  global:\n    ${lines};\n  local: *;\n};\n")
    elseif(NOT EXISTS ${script})
      file(WRITE ${script} "{ local: *; };\n")  # until the first link writes it
    endif()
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
  # modhost --check runs where modhost can: on this machine, or under the build's emulator. Under
  # Wine a Windows modhost starts its checks' processes itself; under a user-mode emulator (qemu)
  # it is told the emulator, and starts them through it.
  if(NOT arg_NO_CHECK AND NOT DBLKIT_NO_CHECK_TESTS AND TARGET dblkit::modhost
     AND (NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR))
    set(emulator "")
    if(CMAKE_CROSSCOMPILING AND NOT WIN32)
      list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\\;" words)
      set(emulator --emulator "${words}")
    endif()
    add_test(NAME check_${name}
             COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:dblkit::modhost> --check ${emulator} ${signatures}
                     ${arg_CHECK_OPTIONS} $<TARGET_FILE:${name}>)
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
                   "-DEXPORTS=${arg_EXPORTS}" "-DEXPORTS_FILE=${exports_file}" -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP}
                   -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CheckExports.cmake)
  # Whether testing is on is known only at the end of the directory (enable_testing() may come
  # after this call); CMAKE_TESTING_ENABLED is what enable_testing() sets for its directory.
  # (EVAL: a deferred call's own arguments would be read only when it runs.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _dblkit_check_testing [[${name}]])")
endfunction()

function(_dblkit_check_testing name)
  if(NOT CMAKE_TESTING_ENABLED)
    message(WARNING "dblkit_add_module(${name}): testing is not enabled in ${CMAKE_CURRENT_SOURCE_DIR}, so "
                    "the module's tests, exports_${name} and check_${name}, are not registered. Call enable_testing() "
                    "(or include(CTest)) in this directory or above it, before add_subdirectory().")
  endif()
endfunction()
