// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// A registry of objects named by generation handles: a handle stays valid until its object is
// deleted, and never names a later object, however long the host runs. pairgen keeps its pairs in
// one; a module of another trivially copyable type can use it the same way.
//
// A handle is an exact whole-number double (its value, not its bit pattern):
//
//   | bits of the value | content                               |
//   |-------------------|---------------------------------------|
//   | 0 .. 23           | slot index, 0 .. 2^24 - 1             |
//   | 24 .. 45          | generation, 1 .. 2^22 - 1             |
//
// so every handle lies in [2^24, 2^46): never 0.0, and below 10^14, so 14 significant decimal
// digits give it back. A slot's generation rises by one each time it is reused; a slot whose
// generation is used up is retired for good rather than wrapped.
//
// Storage: blocks of 4096 slots that never move once allocated, found through a fixed directory,
// so no creation ever copies the table and a lookup is one test of the slot's tag. Freed slots are reused last freed first, threaded through
// the freed objects' own bytes. Deleting never allocates. Not thread-safe: calls must not overlap.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

template <class T>
class GenerationRegistry {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) >= sizeof(std::uint32_t));

public:
    static constexpr unsigned kSlotBits = 24, kGenerationBits = 22, kBlockBits = 12;
    static constexpr std::uint32_t kMaxSlots = std::uint32_t{1} << kSlotBits;
    static constexpr std::uint32_t kMaxGeneration = (std::uint32_t{1} << kGenerationBits) - 1;

    GenerationRegistry() {
        for (Block*& block : blocks_) block = &no_block_;
    }
    GenerationRegistry(const GenerationRegistry&) = delete;
    GenerationRegistry& operator=(const GenerationRegistry&) = delete;
    ~GenerationRegistry() {
        for (std::uint32_t b = 0; b * kBlockSlots < count_; ++b) ::operator delete(blocks_[b]);
    }

    // The object a handle names, or null. Anything but a live handle, exactly, names nothing:
    // fractions, negatives, -0.0, NaN, infinities, values out of range, stale generations.
    T* find(double handle) noexcept {
        std::uint32_t slot = 0;
        return read(handle, slot) ? &value(slot) : nullptr;
    }

    // A new object, value-initialised, and its handle; 0.0 (and nothing changed) when memory
    // runs out or every slot is taken.
    double create() noexcept {
        std::uint32_t slot = free_head_;
        if (slot != kNoSlot) {
            std::memcpy(&free_head_, &value(slot), sizeof free_head_);
            tag(slot) += 3;  // the next generation, live: (g << 1) + 2 + 1
        } else {
            if (count_ == kMaxSlots || (count_ % kBlockSlots == 0 && !add_block())) return 0.0;
            slot = count_++;
            tag(slot) = live_tag(1);
        }
        value(slot) = T{};
        return handle_of(tag(slot) >> 1, slot);
    }

    // Ends the life of the object a handle names; false if it names none.
    bool remove(double handle) noexcept {
        std::uint32_t slot = 0;
        if (!read(handle, slot)) return false;
        tag(slot) &= ~std::uint32_t{1};
        if ((tag(slot) >> 1) == kMaxGeneration) return true;  // used up: retired, never reissued
        std::memcpy(&value(slot), &free_head_, sizeof free_head_);
        free_head_ = slot;
        return true;
    }

private:
    static constexpr std::uint32_t kBlockSlots = std::uint32_t{1} << kBlockBits;
    static constexpr std::uint32_t kNoSlot = UINT32_MAX;

    // A slot's tag is its generation shifted left by one, with the low bit set while it is live:
    // a handle is live exactly when its slot's tag equals live_tag(its generation).
    struct Block {
        T values[kBlockSlots];
        std::uint32_t tags[kBlockSlots];
    };

    static std::uint32_t live_tag(std::uint32_t generation) { return generation << 1 | 1; }
    static double handle_of(std::uint32_t generation, std::uint32_t slot) {
        return static_cast<double>(static_cast<std::int64_t>(std::uint64_t{generation} << kSlotBits | slot));
    }

    T& value(std::uint32_t slot) { return blocks_[slot >> kBlockBits]->values[slot & (kBlockSlots - 1)]; }
    std::uint32_t& tag(std::uint32_t slot) { return blocks_[slot >> kBlockBits]->tags[slot & (kBlockSlots - 1)]; }

    // Adding 2^52 puts a whole number below 2^52 into the low bits of the sum, exactly; a fraction
    // or a NaN fails the first test, whatever the rounding mode. Everything else falls to the tag
    // test, with no range test and no conversion instruction: any 64-bit value gives a slot in
    // range, a slot never used has tag 0 (its block zeroed, or no block yet), and a generation
    // outside 1 .. 2^22 - 1 (value < 2^24, >= 2^46, or not a whole number below 2^52 at all: a
    // negative, -0.0, an infinity, a huge value) never equals a tag, as it is compared in 64 bits.
    bool read(double handle, std::uint32_t& slot) {
        const double shifted = handle + 0x1p52;
        if (shifted - 0x1p52 != handle) return false;
        const std::uint64_t value = std::bit_cast<std::uint64_t>(shifted) - std::bit_cast<std::uint64_t>(0x1p52);
        slot = static_cast<std::uint32_t>(value) & (kMaxSlots - 1);
        return tag(slot) == ((value >> kSlotBits) << 1 | 1);
    }

    bool add_block() {
        auto* block = static_cast<Block*>(::operator new(sizeof(Block), std::nothrow));
        if (block == nullptr) return false;
        std::memset(block->tags, 0, sizeof block->tags);  // no slot live yet
        blocks_[count_ >> kBlockBits] = block;
        return true;
    }

    // Directory entries past the last block point at no_block_, whose tags are all 0, so that a
    // handle of a slot never used fails the tag test like any other.
    static inline Block no_block_{};
    Block* blocks_[kMaxSlots / kBlockSlots];
    std::uint32_t count_ = 0;  // slots ever used; blocks cover them
    std::uint32_t free_head_ = kNoSlot;
};
