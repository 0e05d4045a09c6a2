/* registry_probe: a test module built from generation_registry.h with plain flags. Counters that
 * threads add to through update(); a counter's two numbers always agree (triple = 3 · count).
 * SpareNew creates in a second registry of the module, which nothing else uses. */
#ifndef REGISTRY_PROBE_H
#define REGISTRY_PROBE_H

#include "dblkit.h"

/* X(result, name, parameters, signature), as in dblkit.h. */
#define REGISTRY_PROBE_EXPORTS(X)                              \
    X(double, CounterNew, (void), ">d")                        \
    X(double, CounterAdd, (double counter), "d>d")             \
    X(double, CounterSet, (double counter, double n), "dd>d")  \
    X(double, CounterCount, (double counter), "d>d")           \
    X(double, CounterFree, (double counter), "d>d")            \
    X(double, SpareNew, (void), ">d")

/* registry_probe_signals alone: raises SIGUSR1 the next time the registry reaches `point`. */
#define REGISTRY_PROBE_SIGNAL_EXPORTS(X) X(double, SignalArm, (const char* point), "s>d")

#endif
