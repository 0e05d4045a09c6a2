# Reads the kit's version and export names from common/dblkit.h, where each is written once:
#   DBLKIT_VERSION          0.2.0, from DBLKIT_VERSION_MAJOR, _MINOR and _PATCH
#   DBLKIT_NUMTEXT_EXPORTS  SampleFunctionNumbers;SampleFunctionCharArrays
#   DBLKIT_PAIR_EXPORTS     InitializeClass;DeleteClass;SetValues;Multiply;Sum
file(READ ${CMAKE_CURRENT_LIST_DIR}/../common/dblkit.h _dblkit_header)
set(DBLKIT_VERSION "")
foreach(_part MAJOR MINOR PATCH)
  if(NOT _dblkit_header MATCHES "#define DBLKIT_VERSION_${_part} ([0-9]+)")
    message(FATAL_ERROR "common/dblkit.h: no DBLKIT_VERSION_${_part} found")
  endif()
  list(APPEND DBLKIT_VERSION ${CMAKE_MATCH_1})
endforeach()
list(JOIN DBLKIT_VERSION . DBLKIT_VERSION)
foreach(_list NUMTEXT PAIR)
  # The #define and its continued lines, up to the first line without a trailing backslash.
  string(REGEX MATCH "#define DBLKIT_${_list}_EXPORTS\\(X\\)[^\n]*\\\\\n([^\n]*\\\\\n)*[^\n]*\n" _block "${_dblkit_header}")
  string(REGEX MATCHALL "X\\([^,]+, *[A-Za-z_][A-Za-z_0-9]*," _entries "${_block}")
  set(DBLKIT_${_list}_EXPORTS "")
  foreach(_entry IN LISTS _entries)
    string(REGEX REPLACE "^X\\([^,]+, *([A-Za-z_0-9]+),$" "\\1" _name "${_entry}")
    list(APPEND DBLKIT_${_list}_EXPORTS ${_name})
  endforeach()
  if(NOT DBLKIT_${_list}_EXPORTS)
    message(FATAL_ERROR "common/dblkit.h: no DBLKIT_${_list}_EXPORTS list found")
  endif()
endforeach()
