// pairgen: value pairs named by generation handles. Every export checks its handle: only a live
// handle, exactly as InitializeClass returned it, names a pair, so a stale handle never reaches a
// later pair. Every export may be called from any thread at any time: the registry copies a pair
// in and out whole, reads take no lock. The pairs live in the module's own blocks, released when
// the module unloads.
#include "generation_registry.h"
#include "dblkit.h"
#include "value_pair.h"

DBLKIT_PAIR_EXPORTS(DBLKIT_DECLARE)

namespace {
GenerationRegistry<ValuePair> pairs;
}

DBLKIT_API double DBLKIT_CALL InitializeClass() { return pairs.create(); }

DBLKIT_API double DBLKIT_CALL DeleteClass(double handle) {
    pairs.remove(handle);
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL SetValues(double handle, double a, double b) {
    pairs.store(handle, ValuePair{a, b});
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL Multiply(double handle) {
    ValuePair pair;
    return pairs.load(handle, pair) ? pair.second * pair.first : 0.0;
}

DBLKIT_API double DBLKIT_CALL Sum(double handle) {
    ValuePair pair;
    return pairs.load(handle, pair) ? pair.second + pair.first : 0.0;
}
