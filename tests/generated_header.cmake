# The header modhost --header writes for MODULE, compiled with the kit's own include flag alone
# (INCLUDE, the folder that holds dblkit/), as C99 with C_COMPILER and as C++11 with CXX_COMPILER,
# warnings as errors. Run by ctest: cmake -DMODHOST=... -DMODULE=... -DINCLUDE=... -DOUT=...
#   -DC_COMPILER=... -DCXX_COMPILER=... -P generated_header.cmake
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${MODHOST} --header ${MODULE} OUTPUT_FILE ${OUT}/exports.h RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "modhost --header ${MODULE}: ${status}")
endif()
file(WRITE ${OUT}/use.c "#include \"exports.h\"\nint main(void) { return 0; }\n")
function(compile compiler)
  execute_process(COMMAND ${compiler} ${ARGN} -Wall -Wextra -pedantic -Werror -fsyntax-only -I${INCLUDE} ${OUT}/use.c
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    file(READ ${OUT}/exports.h header)
    message(FATAL_ERROR "the header of ${MODULE} does not compile with ${compiler} ${ARGN} -I${INCLUDE}:\n${errors}\n${header}")
  endif()
endfunction()
if(C_COMPILER)
  compile(${C_COMPILER} -std=c99)
endif()
if(CXX_COMPILER)
  compile(${CXX_COMPILER} -std=c++11 -x c++)
endif()
