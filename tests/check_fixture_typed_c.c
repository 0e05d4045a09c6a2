/* A C module that describes itself: its exports listed once, with their signatures and
 * documentation, for DBLKIT_C_DESCRIPTION (check_typed_test.cpp reads the text). Built as well
 * with one fault each, which modhost must refuse or --check must find:
 *   FUTURE_FORMAT     the description is of a major version modhost does not know
 *   DESCRIBED_MISSING the description lists an export the module lacks
 *   UNDESCRIBED       the module exports a function its description does not list */
#include <stddef.h>

#include "dblkit.h"

#if defined(KIT_FAULT_DESCRIBED_MISSING)
#define TYPED_C_EXPORTS(X) X(Half, "d>d", "Half of x.") X(Shout, "s>s", "") X(Gone, "d>d", "")
#else
#define TYPED_C_EXPORTS(X)                 \
    X(Half, "d>d", "Half of x.")           \
    X(Shout, "s>s", "")
#endif

DBLKIT_API double DBLKIT_CALL Half(double x);
DBLKIT_API const char* DBLKIT_CALL Shout(const char* text);

DBLKIT_API double DBLKIT_CALL Half(double x) { return x / 2; }
DBLKIT_API const char* DBLKIT_CALL Shout(const char* text) { return text == NULL ? "" : "HEY"; }

#if defined(KIT_FAULT_UNDESCRIBED)
DBLKIT_API double DBLKIT_CALL Extra(double x);
DBLKIT_API double DBLKIT_CALL Extra(double x) { return x; }
#endif

#if defined(KIT_FAULT_FUTURE_FORMAT)
DBLKIT_API const char* DBLKIT_CALL DblkitDescribe(void);
DBLKIT_API const char* DBLKIT_CALL DblkitDescribe(void) { return "dblkit-description 2.0\nkit 9.0.0\n"; }
#else
DBLKIT_C_DESCRIPTION(TYPED_C_EXPORTS)
#endif
