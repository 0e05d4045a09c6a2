/* dblkit.h as a C host sees it: it compiles as C99 with every warning, and its pointer types call
 * the exports. Built, never run. */
#include "dblkit.h"

double dblkit_header_c99(dblkit_InitializeClass_fn initialize, dblkit_SetValues_fn set_values,
                         dblkit_Multiply_fn multiply, dblkit_SampleFunctionCharArrays_fn concat);

double dblkit_header_c99(dblkit_InitializeClass_fn initialize, dblkit_SetValues_fn set_values,
                         dblkit_Multiply_fn multiply, dblkit_SampleFunctionCharArrays_fn concat) {
    const double handle = initialize();
    set_values(handle, 3.0, 4.0);
    return concat("a", "b")[0] == 'a' ? multiply(handle) : 0.0;
}
