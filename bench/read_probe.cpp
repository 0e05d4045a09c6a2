// pairgen's registry, built with a count of the tries each read takes (DBLKIT_REGISTRY_READ_TRIES),
// for bench/waits.cpp: the same pair exports under the prefix Probe, and ProbeMostTries, the most
// tries one read took since the last call (then reset).
#include <algorithm>
#include <atomic>

#define DBLKIT_REGISTRY_READ_TRIES(tries) note_tries(tries)
namespace {
std::atomic<unsigned> most_tries{0};
void note_tries(unsigned tries) {
    for (unsigned seen = most_tries.load(std::memory_order_relaxed);
         tries > seen && !most_tries.compare_exchange_weak(seen, tries, std::memory_order_relaxed);) {}
}
}  // namespace

#include "dblkit.h"
#include "generation_registry.h"
#include "value_pair.h"

namespace {
GenerationRegistry<ValuePair> pairs;
}

DBLKIT_API double DBLKIT_CALL ProbeInitializeClass() { return pairs.create(); }
DBLKIT_API double DBLKIT_CALL ProbeDeleteClass(double handle) {
    pairs.remove(handle);
    return 0.0;
}
DBLKIT_API double DBLKIT_CALL ProbeSetValues(double handle, double a, double b) {
    pairs.store(handle, ValuePair{a, b});
    return 0.0;
}
DBLKIT_API double DBLKIT_CALL ProbeMultiply(double handle) {
    ValuePair pair;
    return pairs.load(handle, pair) ? pair.second * pair.first : 0.0;
}
DBLKIT_API double DBLKIT_CALL ProbeMostTries(double) { return most_tries.exchange(0, std::memory_order_relaxed); }
