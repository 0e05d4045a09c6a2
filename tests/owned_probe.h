/* owned_probe: a test module built on owned_registry.h. Its objects own a heap block and, if given
 * one, a duplicate of a file descriptor, on which each writes 'c' when made and 'd' when
 * destroyed; the module counts them too. A use checks the block, which a destroyed object
 * poisons. */
#ifndef OWNED_PROBE_H
#define OWNED_PROBE_H

#include "dblkit.h"

/* X(result, name, parameters, signature), as in dblkit.h. */
#define OWNED_PROBE_EXPORTS(X)                                                                   \
    X(double, OwnedNew, (double fd), "d>d")               /* fd < 0: none; -2: the constructor throws */ \
    X(double, OwnedUse, (double owned), "d>d")            /* 1 used, 0 named nothing, -1 found destroyed */ \
    X(double, OwnedHold, (double owned, double ticket), "dd>d") /* a use that waits for OwnedOpen(ticket) */ \
    X(double, OwnedOpen, (double ticket), "d>d")          /* lets holds of this ticket and below end */ \
    X(double, OwnedFree, (double owned), "d>d")           /* 1 ended a handle, 0 named nothing */ \
    X(double, OwnedCount, (double which), "d>d")          /* 0 made, 1 destroyed, 2 faults seen, 3 holds under way */

#endif
