/* dblkit.h as a C host sees it: it compiles as C99 with every warning, its pointer types call the
 * exports, and it leaves the exports' names free for the host's own functions. Built, never run. */
#include <string.h>

#include "dblkit.h"

/* A host's own functions with the names of kit exports and other signatures. */
static double Sum(const double* values, int count) {
    double total = 0.0;
    int i;
    for (i = 0; i < count; ++i) total += values[i];
    return total;
}
static int Multiply(int a, int b) { return a * b; }

double dblkit_header_c99(dblkit_InitializeClass_fn initialize, dblkit_SetValues_fn set_values,
                         dblkit_Multiply_fn multiply, dblkit_SampleFunctionCharArrays_fn concat);

double dblkit_header_c99(dblkit_InitializeClass_fn initialize, dblkit_SetValues_fn set_values,
                         dblkit_Multiply_fn multiply, dblkit_SampleFunctionCharArrays_fn concat) {
    const double values[2] = {3.0, 4.0};
    const double handle = initialize();
    set_values(handle, values[0], values[1]);
    if (strcmp(DBLKIT_VERSION, "0.0.0") == 0) return Sum(values, Multiply(1, 2));
    return concat("a", "b")[0] == 'a' ? multiply(handle) : 0.0;
}
