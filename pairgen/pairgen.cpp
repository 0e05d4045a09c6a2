// pairgen: value pairs named by generation handles. Every export checks its handle: only a live
// handle, exactly as InitializeClass returned it, names a pair, so a stale handle never reaches a
// later pair. The pairs live in the module's own blocks, released when the module unloads.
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
    if (ValuePair* pair = pairs.find(handle)) {
        pair->first = a;
        pair->second = b;
    }
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL Multiply(double handle) {
    const ValuePair* pair = pairs.find(handle);
    return pair ? pair->second * pair->first : 0.0;
}

DBLKIT_API double DBLKIT_CALL Sum(double handle) {
    const ValuePair* pair = pairs.find(handle);
    return pair ? pair->second + pair->first : 0.0;
}
