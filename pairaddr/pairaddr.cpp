// pairaddr: value pairs named by their address, read as a whole number. The module keeps no record
// of its pairs and trusts every handle it is given.
#include <cstdint>

#include "address_width.h"
#include "handle_reading.h"
#include "value_pair.h"

namespace {

// handle = the address as an exact whole double (below 2^32, or 2^48 on 64-bit builds).
// address = the low kAddressBits of the handle's integer reading; 0 (no pair) for NaN, ±inf,
// anything in (-1, 1) and whole multiples of 2^kAddressBits.
double handle_of(const ValuePair* pair) {
    return static_cast<double>(reinterpret_cast<std::uintptr_t>(pair));
}

ValuePair* pair_at(double handle) {
    const auto bits = static_cast<std::uint64_t>(handle_integer(handle)) & kAddressMask;
    return reinterpret_cast<ValuePair*>(static_cast<std::uintptr_t>(bits));
}

}  // namespace

#include "trusted_pair_exports.h"
