// pairbits: value pairs named by a double whose bit pattern carries the pair's address. The module
// keeps no record of its pairs and trusts every handle it is given.
#include <cstdint>

#include "address_handles.h"
#include "value_pair.h"

namespace {

double handle_of(const ValuePair* pair) {
    return bits_handle(reinterpret_cast<std::uintptr_t>(pair));
}

ValuePair* pair_at(double handle) {
    return reinterpret_cast<ValuePair*>(bits_handle_address(handle));
}

}  // namespace

#include "trusted_pair_exports.h"
