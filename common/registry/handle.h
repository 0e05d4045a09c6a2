// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// A handle: the draw of a load's key, the generation a slot starts at, a handle made from a
// generation and a slot, and a handle's check (locate()). The bits are in generation_registry.h.
#pragma once

#include "registry.h"

// A load's draw, the key of its slots' starts, from a clock and three addresses (where the
// module, its first allocation and this thread's stack were placed), mixed so that any change
// in them changes every bit. The allocation's address varies even where a DLL reloaded on the
// same thread gets the same module and stack addresses.
inline std::uint32_t GenerationRegistryBase::draw(const void* where, const void* first) noexcept {
    const int local = 0;
    std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    x ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(where)) * 0x9e3779b97f4a7c15u;
    x ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local)) * 0xc2b2ae3d27d4eb4fu;
    x ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(first)) * 0xd6e8feb86659fd93u;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9u;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebu;
    x ^= x >> 31;
    return static_cast<std::uint32_t>(x);
}

// The generation of a slot's first object: a hash of its index keyed by the load's draw. So
// slots start at unrelated generations, and a damaged handle that lands on another slot names
// its object only if that slot's generation happens to be the handle's (1 in kGenerations),
// with nothing stored per slot. Relaxed: the draw was stored before the first block or heap
// was published (release), which whoever holds a slot acquired.
template <class T>
inline std::uint32_t GenerationRegistry<T>::start_of(std::uint32_t index) const noexcept {
    std::uint64_t x = std::uint64_t{draw_.load(std::memory_order_relaxed)} << 32 | index;  // one-to-one
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9u;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebu;
    x ^= x >> 31;
    return kMinGeneration + static_cast<std::uint32_t>(((x >> 32) * kGenerations) >> 32);
}

template <class T>
inline double GenerationRegistry<T>::handle_of(std::uint32_t generation, std::uint32_t index) {
    // Exact: a whole number below 2^53 converts to itself under any flags.
    return static_cast<double>(static_cast<std::int64_t>(std::uint64_t{generation} << kSlotBits | index));
}

// Where a handle points; false if it cannot name an object (not a whole number below 2^52
// exactly, or its block was never made). Adding 2^52 puts a whole number below 2^52 into the
// low bits of the sum exactly, under any flags; the handle passes only if its bit pattern is
// that of the whole number so read, compared as integers (the conversion is exact below 2^53
// under any flags), so no floating-point comparison decides: a fraction, a negative, -0.0, a
// NaN or an infinity fails. That check depends on the handle alone, so it runs beside the loads
// of the block and the state. A whole number from 2^46 up passes, but its `live` has bits above
// the generation's, which no state has: it names nothing (names(), first_claim(),
// claim_after()), with no test of its own on the read's path.
template <class T>
inline bool GenerationRegistry<T>::locate(double handle, Place& place) noexcept {
    const double shifted = handle + 0x1p52;
    const std::uint64_t value = std::bit_cast<std::uint64_t>(shifted) & ((std::uint64_t{1} << 52) - 1);
    if (std::bit_cast<std::uint64_t>(static_cast<double>(static_cast<std::int64_t>(value))) !=
        std::bit_cast<std::uint64_t>(handle)) [[unlikely]] {
        return false;
    }
    place.index = static_cast<std::uint32_t>(value) & (kMaxSlots - 1);
    place.live = (value >> kSlotBits) << kGenerationShift | kLive;  // generation 0 is never live
    // Acquire: the block's zeroed states, made before it was published (add_block()). Relaxed,
    // a made-up handle into a block just made could read the memory's earlier bytes as a
    // live state.
    place.block = blocks_[place.index >> kBlockBits].load(std::memory_order_acquire);
    if (place.block == nullptr) [[unlikely]] return false;
    return true;
}
