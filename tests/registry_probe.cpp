// A module of the registry header's own, built with plain flags (no hidden visibility, no
// -fno-gnu-unique, no version script), as a writer's own build may be. Its variant
// registry_probe_shadow defines DBLKIT_REGISTRY_SHADOW, for ThreadSanitizer; registry_probe_signals
// defines REGISTRY_PROBE_SIGNALS: the registry raises SIGUSR1 at the point a test armed.
#if defined(REGISTRY_PROBE_SIGNALS)
#include <atomic>
#include <csignal>
#include <cstring>

namespace {
char armed_point[32];
std::atomic<bool> armed{false};

// Raises the signal, once, when the registry reaches the armed point, on the thread that is there.
void raise_at(const char* point) noexcept {
    if (!armed.load() || std::strcmp(point, armed_point) != 0) return;
    armed.store(false);
#if defined(SIGUSR1)
    std::raise(SIGUSR1);
#endif
}
}  // namespace

#define DBLKIT_REGISTRY_HOOK(point) raise_at(point)
#endif

#include "generation_registry.h"
#include "registry_probe.h"

REGISTRY_PROBE_EXPORTS(DBLKIT_DECLARE)

namespace {

struct Counter {
    double count;
    double triple;  // 3 · count: a reader that sees them disagree read two writes at once
};

GenerationRegistry<Counter> counters;
GenerationRegistry<Counter> spares;  // a second registry, used by SpareNew alone

}  // namespace

DBLKIT_API double DBLKIT_CALL CounterNew(void) { return counters.create(); }

// Adds one; the count after it, or 0.0 for no counter.
DBLKIT_API double DBLKIT_CALL CounterAdd(double counter) {
    double count = 0.0;
    counters.update(counter, [&](Counter& c) noexcept {
        c.count += 1.0;
        c.triple += 3.0;
        count = c.count;
    });
    return count;
}

DBLKIT_API double DBLKIT_CALL CounterSet(double counter, double n) {
    counters.store(counter, Counter{n, 3.0 * n});
    return 0.0;
}

// The count, 0.0 for no counter, -1.0 if its two numbers disagree.
DBLKIT_API double DBLKIT_CALL CounterCount(double counter) {
    Counter c{};
    if (!counters.load(counter, c)) return 0.0;
    return c.triple == 3.0 * c.count ? c.count : -1.0;
}

DBLKIT_API double DBLKIT_CALL CounterFree(double counter) {
    counters.remove(counter);
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL SpareNew(void) { return spares.create(); }

#if defined(REGISTRY_PROBE_SIGNALS)
REGISTRY_PROBE_SIGNAL_EXPORTS(DBLKIT_DECLARE)

// Arms a point of the registry ("key", "list", "block lock", "shared lock"): the next time a
// call reaches it, the module raises SIGUSR1 there. Callable from the signal's handler.
DBLKIT_API double DBLKIT_CALL SignalArm(const char* point) {
    armed.store(false);
    std::strncpy(armed_point, point, sizeof armed_point - 1);
    armed.store(true);
    return 0.0;
}
#endif
