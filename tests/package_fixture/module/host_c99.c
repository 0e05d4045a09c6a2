/* A C99 host's view of <dblkit/dblkit.h>: it compiles as plain C99. */
#include <dblkit/dblkit.h>

double host_c99_multiply(dblkit_Multiply_fn multiply, double handle);
double host_c99_multiply(dblkit_Multiply_fn multiply, double handle) { return multiply(handle); }
