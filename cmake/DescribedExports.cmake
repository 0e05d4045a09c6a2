# cmake -DNAME=module -DOBJECTS="a.o;b.o" [-DLISTED="Name:ARGS>R;..."] -DOUT=dir -P DescribedExports.cmake
#
# Run before a module is linked: reads its description from its compiled objects, where each
# export's line ("export Name:SIGNATURE doc", made by the compiler from DBLKIT_TYPED or
# DBLKIT_C_DESCRIPTION) is a string constant, readable in any object format, for any target (a
# cross build included: nothing of the module runs). Writes into OUT:
#   NAME.exports   the export names, one a line (DblkitDescribe and the last-error export too);
#   NAME.map       the linker version script (ELF), NAME.def the export list (PE).
# Without LISTED the module must have a description. With LISTED (dblkit_add_module's EXPORTS), a
# module that has one must agree with it: an export listed with another signature, listed but not
# described, or described but not listed fails the build, naming it. An object built with
# link-time optimisation holds no such strings: build a described module without it.
cmake_minimum_required(VERSION 3.25)
set(described "")
set(names "")
foreach(object IN LISTS OBJECTS)
  file(STRINGS "${object}" lines REGEX "^(export [A-Za-z_][A-Za-z0-9_]*:[^ ]+|last-error [A-Za-z_][A-Za-z0-9_]*|dblkit-description [0-9]+\\.[0-9]+)")
  foreach(line IN LISTS lines)
    if(line MATCHES "^export ([A-Za-z_][A-Za-z0-9_]*):([^ ]+)")
      list(APPEND described "${CMAKE_MATCH_1}:${CMAKE_MATCH_2}")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^last-error ([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^dblkit-description ")
      list(APPEND names DblkitDescribe)
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES described)
list(REMOVE_DUPLICATES names)

if(NOT described)
  if(NOT LISTED)
    message(FATAL_ERROR "${NAME}: no EXPORTS given and no description found in its objects: describe its exports "
                        "(DBLKIT_TYPED, or DBLKIT_C_DESCRIPTION in C), or list them in dblkit_add_module's EXPORTS")
  endif()
  return()  # a module without a description: its EXPORTS alone say what it exports
endif()

if(LISTED)
  set(problems "")
  foreach(entry IN LISTS LISTED)
    string(REGEX REPLACE ":.*" "" name "${entry}")
    if(name STREQUAL "DblkitDescribe" OR name STREQUAL "DblkitLastError")
      continue()
    endif()
    set(found ${described})
    list(FILTER found INCLUDE REGEX "^${name}:")
    if(NOT found)
      list(APPEND problems "${name} is listed in EXPORTS but the module's description does not describe it")
    elseif(entry MATCHES ":" AND NOT entry STREQUAL found)
      list(APPEND problems "${name} is listed in EXPORTS as ${entry}, but the module describes it as ${found}")
    endif()
  endforeach()
  foreach(entry IN LISTS described)
    string(REGEX REPLACE ":.*" "" name "${entry}")
    set(listed ${LISTED})
    list(FILTER listed INCLUDE REGEX "^${name}(:|$)")
    if(NOT listed)
      list(APPEND problems "${name} is described by the module (${entry}) but not listed in EXPORTS")
    endif()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " problems)
    message(FATAL_ERROR "${NAME}: EXPORTS disagrees with the module's description:\n  ${problems}\n"
                        "(leave EXPORTS out: a described module's list comes from its description)")
  endif()
  return()  # the listed names are the link's
endif()

list(JOIN names "\n" text)
file(WRITE "${OUT}/${NAME}.exports" "${text}\n")
list(JOIN names ";\n    " lines)
file(WRITE "${OUT}/${NAME}.map" "{\n  global:\n    ${lines};\n  local: *;\n};\n")
list(JOIN names "\n  " lines)
file(WRITE "${OUT}/${NAME}.def" "LIBRARY ${NAME}\nEXPORTS\n  ${lines}\n")
