# kit_add_module(NAME SOURCES ... EXPORTS ...)
#
# Builds one module as a shared library named after the module (NAME.so, NAME.dll) whose dynamic
# symbol table holds exactly the EXPORTS: symbols are hidden by default, and a linker version script
# (ELF) or module-definition file (PE) lists the exports, so that nothing the standard library
# instantiates leaks out.

# Warnings and shared settings for everything the kit compiles.
add_library(kit_warnings INTERFACE)
if(MSVC)
  target_compile_options(kit_warnings INTERFACE /W4 $<$<BOOL:${KIT_WERROR}>:/WX>)
else()
  target_compile_options(kit_warnings INTERFACE -Wall -Wextra -Wpedantic -Wconversion -Wshadow
                                                $<$<BOOL:${KIT_WERROR}>:-Werror>)
endif()

add_library(kit_common INTERFACE)
target_include_directories(kit_common INTERFACE ${PROJECT_SOURCE_DIR}/common)
target_link_libraries(kit_common INTERFACE kit_warnings)

function(kit_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;EXPORTS")
  add_library(${name} SHARED ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE kit_common)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  set_property(GLOBAL APPEND PROPERTY KIT_MODULES ${name})
  set_property(TARGET ${name} PROPERTY KIT_EXPORTS ${arg_EXPORTS})

  if(WIN32)
    list(JOIN arg_EXPORTS "\n  " lines)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.def "LIBRARY ${name}\nEXPORTS\n  ${lines}\n")
    target_sources(${name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}.def)
    if(MINGW)
      # Load without a compiler runtime beside the DLL: only system DLLs are imported.
      target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
    endif()
  else()
    list(JOIN arg_EXPORTS ";\n    " lines)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
    file(WRITE ${script} "{\n  global:\n    ${lines};\n  local: *;\n};\n")
    target_link_options(${name} PRIVATE -Wl,--version-script=${script})
    if(NOT KIT_SANITIZE)
      # Sanitizer runtimes come from the host process, so only plain builds can insist on this.
      target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${script})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GNU "unique" symbols would pin the module in memory after dlclose.
      target_compile_options(${name} PRIVATE -fno-gnu-unique)
    endif()
  endif()
endfunction()
