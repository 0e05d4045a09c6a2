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
#   - a test, exports_NAME, registered with ctest (when testing is enabled), that checks the
#     built module's export table, and on Windows its imports.
# The module is linked to dblkit::headers, for dblkit.h and the kit's C++ helpers.

set(_dblkit_module_dir ${CMAKE_CURRENT_LIST_DIR})

function(dblkit_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;EXPORTS")
  if(NOT arg_SOURCES OR NOT arg_EXPORTS)
    message(FATAL_ERROR "dblkit_add_module(${name}): SOURCES and EXPORTS are both needed")
  endif()
  add_library(${name} MODULE ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE dblkit::headers)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    DBLKIT_EXPORTS "${arg_EXPORTS}")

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

  if(CMAKE_NM OR CMAKE_OBJDUMP)
    add_test(NAME exports_${name}
             COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${name}> "-DEXPORTS=${arg_EXPORTS}"
                     -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP} -P ${_dblkit_module_dir}/CheckExports.cmake)
  endif()
endfunction()
