# Which requests the installed kit accepts, from its own version M.m.p: a plain request wants the
# same series (M.m while M is 0, else M) and no older version; a range takes what lies in it.
find_package(dblkit CONFIG REQUIRED)
string(REPLACE "." ";" parts "${dblkit_VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
math(EXPR next_major "${major} + 1")
math(EXPR next_minor "${minor} + 1")
math(EXPR next_patch "${patch} + 1")
set(older_minor_accepted 0)
if(major GREATER 0)
  set(older_minor_accepted 1)
endif()
#   request                                  accepted?
set(cases
    "${major}.${minor}|1"
    "${dblkit_VERSION}|1"
    "${major}.${minor}.${next_patch}|0"
    "${major}.${next_minor}|0"
    "${next_major}.0|0"
    "${major}.${minor}...<${next_major}|1"
    "0.0...<${next_major}|1"
    "0.0...${dblkit_VERSION}|1"
    "0.0...<${dblkit_VERSION}|0"
    "${major}.${next_minor}...<${next_major}.5|0")
if(minor GREATER 0)
  math(EXPR previous_minor "${minor} - 1")
  list(APPEND cases "${major}.${previous_minor}|${older_minor_accepted}"
                    "${major}.${previous_minor}...<${next_major}|1")
endif()
set(wrong "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 request)
  list(GET case 1 expected)
  find_package(dblkit ${request} CONFIG QUIET)
  if(dblkit_FOUND)
    set(found 1)
  else()
    set(found 0)
  endif()
  if(NOT found EQUAL expected)
    list(APPEND wrong "find_package(dblkit ${request}) ${found} (expected ${expected})")
  endif()
endforeach()
if(wrong)
  list(JOIN wrong "\n  " wrong)
  message(FATAL_ERROR "version ${dblkit_VERSION}, requests answered wrongly (1 found, 0 refused):\n  ${wrong}")
endif()
message(STATUS "version requests: all answered as expected for ${dblkit_VERSION}")
