// pairbits: value pairs named by a double whose bit pattern carries the pair's address. The module
// keeps no record of its pairs and trusts every handle it is given.
#include <bit>
#include <cstdint>

#include "address_width.h"
#include "value_pair.h"

namespace {

// The handle's 64-bit pattern, W = kAddressBits (32 on 32-bit builds, 48 on 64-bit builds):
//
//   | bits      | content                        |
//   |-----------|--------------------------------|
//   | 0 .. W-1  | the address                    |
//   | W .. 63   | copies of address bit W-1      |
//
// A user-space pair is a positive subnormal; on 32-bit builds an address at or above 2^31 gives a
// quiet NaN with its upper half all ones. Decoding reads only bits 0 .. W-1.
double handle_of(const ValuePair* pair) {
    const std::uint64_t low = reinterpret_cast<std::uintptr_t>(pair) & kAddressMask;
    const std::uint64_t top_bit = std::uint64_t{1} << (kAddressBits - 1);
    return std::bit_cast<double>((low ^ top_bit) - top_bit);  // sign extension from bit W-1
}

ValuePair* pair_at(double handle) {
    const std::uint64_t low = std::bit_cast<std::uint64_t>(handle) & kAddressMask;
    return reinterpret_cast<ValuePair*>(static_cast<std::uintptr_t>(low));
}

}  // namespace

#include "trusted_pair_exports.h"
