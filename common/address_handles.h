// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// How pairaddr and pairbits turn an address into a handle and back. W = kAddressBits: 32 on
// 32-bit builds, 48 on 64-bit builds (user-space addresses on x86-64 and AArch64 fit in 48 bits).
//
// pairaddr, "number handles": the address as an exact whole double; read back through the integer
// reading of a handle, keeping its low W bits.
//
// pairbits, "bit handles": the 64-bit pattern of the double is
//
//   | bits      | content                   |
//   |-----------|---------------------------|
//   | 0 .. W-1  | the address               |
//   | W .. 63   | copies of address bit W-1 |
//
// so a user-space address is a positive subnormal, and on 32-bit builds an address at or above
// 2^31 is a quiet NaN with its upper half all ones. Reading back takes bits 0 .. W-1 only.
//
// A handle whose low W bits read as zero leads to address 0, which is no object.
#pragma once

#include <bit>
#include <cstdint>

#include "handle_reading.h"

constexpr unsigned kAddressBits = sizeof(void*) == 4 ? 32 : 48;
constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << kAddressBits) - 1;

inline double number_handle(std::uintptr_t address) { return static_cast<double>(address); }

inline std::uintptr_t number_handle_address(double handle) {
    return static_cast<std::uintptr_t>(static_cast<std::uint64_t>(handle_integer(handle)) & kAddressMask);
}

inline double bits_handle(std::uintptr_t address) {
    const std::uint64_t low = address & kAddressMask;
    const std::uint64_t top_bit = std::uint64_t{1} << (kAddressBits - 1);
    return std::bit_cast<double>((low ^ top_bit) - top_bit);  // sign extension from bit W-1
}

inline std::uintptr_t bits_handle_address(double handle) {
    return static_cast<std::uintptr_t>(std::bit_cast<std::uint64_t>(handle) & kAddressMask);
}
