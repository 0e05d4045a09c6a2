// pairgen itself, built with a count of the tries each read takes (DBLKIT_REGISTRY_READ_TRIES),
// for bench/waits.cpp: pairgen's exports, and MostTries, the most tries one read took since the
// last call (then reset).
#include <atomic>

#include "dblkit.h"

#define DBLKIT_REGISTRY_READ_TRIES(tries) note_tries(tries)
namespace {
std::atomic<unsigned> most_tries{0};
void note_tries(unsigned tries) {
    for (unsigned seen = most_tries.load(std::memory_order_relaxed);
         tries > seen && !most_tries.compare_exchange_weak(seen, tries, std::memory_order_relaxed);) {}
}
}  // namespace

#include "../pairgen/pairgen.cpp"

DBLKIT_API double DBLKIT_CALL MostTries(double) { return most_tries.exchange(0, std::memory_order_relaxed); }
