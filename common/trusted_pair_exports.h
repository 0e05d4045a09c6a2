// The five pair exports of a module that trusts its handles (pairaddr, pairbits). The including
// file defines, before including this, how a handle is made and read:
//   double handle_of(const ValuePair* pair);  // encode
//   ValuePair* pair_at(double handle);         // decode; never tests the handle
#pragma once

#include "kit_export.h"
#include "value_pair.h"

// Returns 0.0, which names no pair, when memory runs out or when the address would not come back
// from its handle (a pointer wider than the handle carries).
KIT_API double KIT_CALL InitializeClass() {
    ValuePair* pair = new_value_pair();
    if (pair == nullptr) return 0.0;
    const double handle = handle_of(pair);
    if (pair_at(handle) != pair) {
        delete pair;
        return 0.0;
    }
    return handle;
}

// A handle that decodes to address 0 releases nothing.
KIT_API double KIT_CALL DeleteClass(double handle) {
    delete pair_at(handle);
    return 0.0;
}

KIT_API double KIT_CALL SetValues(double handle, double a, double b) {
    ValuePair* pair = pair_at(handle);
    pair->first = a;
    pair->second = b;
    return 0.0;
}

KIT_API double KIT_CALL Multiply(double handle) {
    const ValuePair* pair = pair_at(handle);
    return pair->second * pair->first;
}

KIT_API double KIT_CALL Sum(double handle) {
    const ValuePair* pair = pair_at(handle);
    return pair->second + pair->first;
}
