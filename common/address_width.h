// How many low bits of an address the address handles carry: all 32 on a 32-bit build, and 48 on
// a 64-bit build, where user-space addresses (x86-64, AArch64) fit in 48 bits.
#pragma once

#include <cstdint>

constexpr unsigned kAddressBits = sizeof(void*) == 4 ? 32 : 48;
constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << kAddressBits) - 1;
