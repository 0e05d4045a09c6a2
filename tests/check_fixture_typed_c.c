/* A C module that describes itself: its exports listed once, with their signatures and
 * documentation, for DBLKIT_C_DESCRIPTION (check_typed_test.cpp reads the text). */
#include <stddef.h>

#include "dblkit.h"

#define TYPED_C_EXPORTS(X)                 \
    X(Half, "d>d", "Half of x.")           \
    X(Shout, "s>s", "")

DBLKIT_API double DBLKIT_CALL Half(double x);
DBLKIT_API const char* DBLKIT_CALL Shout(const char* text);

DBLKIT_API double DBLKIT_CALL Half(double x) { return x / 2; }
DBLKIT_API const char* DBLKIT_CALL Shout(const char* text) { return text == NULL ? "" : "HEY"; }

DBLKIT_C_DESCRIPTION(TYPED_C_EXPORTS)
