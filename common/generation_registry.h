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
// generation is used up is retired for good rather than wrapped. A handle is checked by comparing
// its bit pattern with the live handle's, as integers, so the check holds under any floating-point
// flags (-ffast-math, x87 arithmetic).
//
// Storage: blocks of 4096 slots that never move once allocated, found through a fixed directory,
// so no creation ever copies the table and a lookup is one test of the slot's tag. Freed slots
// are reused last freed first, threaded through the freed objects' own bytes. Deleting never
// allocates. Not thread-safe: calls must not overlap.
//
// Declare a registry at namespace scope. It is never destroyed (its destructor is trivial): when
// the module unloads or the process exits, its blocks are released and it names nothing from then
// on, so an export that a host calls later, from a static destructor of its own, finds nothing.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

// Releases every registry of the module when the module's static objects are destroyed. Each
// registry enrols when it adds its first block; the list runs through the registries themselves.
class GenerationRegistryBase {
protected:
    constexpr GenerationRegistryBase() = default;

    // Called once per registry, from its first block: the releaser is then made, and so destroyed
    // after nothing that was made before it (the host's own objects of that time included).
    void enrol(void (*release)(GenerationRegistryBase&)) noexcept {
        release_ = release;
        Releaser& releaser = releaser_of_module();
        next_ = releaser.first;
        releaser.first = this;
    }

private:
    struct Releaser {
        GenerationRegistryBase* first = nullptr;
        ~Releaser() {
            for (GenerationRegistryBase* r = first; r != nullptr; r = r->next_) r->release_(*r);
        }
    };
    static Releaser& releaser_of_module() noexcept {
        static Releaser releaser;  // one per module: modules are built with hidden symbols
        return releaser;
    }

    void (*release_)(GenerationRegistryBase&) = nullptr;
    GenerationRegistryBase* next_ = nullptr;
};

template <class T>
class GenerationRegistry : GenerationRegistryBase {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) >= sizeof(std::uint32_t),
                  "GenerationRegistry<T>: T must be trivially copyable and at least 4 bytes");

public:
    static constexpr unsigned kSlotBits = 24, kGenerationBits = 22, kBlockBits = 12;
    static constexpr std::uint32_t kMaxSlots = std::uint32_t{1} << kSlotBits;
    static constexpr std::uint32_t kMaxGeneration = (std::uint32_t{1} << kGenerationBits) - 1;

    constexpr GenerationRegistry() = default;
    GenerationRegistry(const GenerationRegistry&) = delete;
    GenerationRegistry& operator=(const GenerationRegistry&) = delete;

    // The object a handle names, or null. Anything but a live handle, exactly, names nothing:
    // fractions, negatives, -0.0, NaN, infinities, values out of range, stale generations.
    T* find(double handle) noexcept {
        std::uint32_t slot = 0;
        return read(handle, slot) ? &value(slot) : nullptr;
    }

    // A new object, value-initialised, and its handle; 0.0 (and nothing changed) when memory
    // runs out, every slot is taken, or the registry was released.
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
    // Blocks of an over-aligned T come from the aligned forms of operator new and delete.
    static constexpr bool kOverAligned = alignof(Block) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;

    static std::uint32_t live_tag(std::uint32_t generation) { return generation << 1 | 1; }
    static double handle_of(std::uint32_t generation, std::uint32_t slot) {
        // Exact: a whole number below 2^53 converts to itself under any flags.
        return static_cast<double>(static_cast<std::int64_t>(std::uint64_t{generation} << kSlotBits | slot));
    }

    T& value(std::uint32_t slot) { return blocks_[slot >> kBlockBits]->values[slot & (kBlockSlots - 1)]; }
    std::uint32_t& tag(std::uint32_t slot) { return blocks_[slot >> kBlockBits]->tags[slot & (kBlockSlots - 1)]; }

    // A handle names a slot's object exactly when its bit pattern is that of the handle the slot's
    // live tag makes: an integer comparison, so no floating-point arithmetic decides anything
    // (-ffast-math may drop a test on it, x87 extended precision may round it). The arithmetic
    // below only picks which slot to compare with: for a real handle, adding 2^52 puts the whole
    // number into the low bits of the sum exactly, under any flags; for anything else any slot
    // will do, as none can make the pattern of a fraction, a negative, -0.0, a NaN, an infinity,
    // or a value below 2^24 or at or past 2^46. A slot never used names nothing: its tag is 0 (a
    // block's tags are zeroed when it is added) or it has no block yet (slot >= count_).
    bool read(double handle, std::uint32_t& slot) {
        const double shifted = handle + 0x1p52;
        slot = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(shifted)) & (kMaxSlots - 1);
        if (slot >= count_) return false;
        const std::uint32_t t = tag(slot);
        if ((t & 1) == 0) return false;
        return std::bit_cast<std::uint64_t>(handle_of(t >> 1, slot)) == std::bit_cast<std::uint64_t>(handle);
    }

    bool add_block() {
        if (released_) return false;
        void* memory = kOverAligned ? ::operator new(sizeof(Block), std::align_val_t{alignof(Block)}, std::nothrow)
                                    : ::operator new(sizeof(Block), std::nothrow);
        if (memory == nullptr) return false;
        auto* block = static_cast<Block*>(memory);
        std::memset(block->tags, 0, sizeof block->tags);  // no slot live yet, whatever the memory held
        if (count_ == 0) enrol(&release);
        blocks_[count_ >> kBlockBits] = block;
        return true;
    }

    // Leaves the registry naming nothing, then frees its blocks; create() makes nothing after.
    static void release(GenerationRegistryBase& base) {
        auto& self = static_cast<GenerationRegistry&>(base);
        const std::uint32_t count = self.count_;
        self.released_ = true;
        self.count_ = 0;
        self.free_head_ = kNoSlot;
        for (std::uint32_t b = 0; b * kBlockSlots < count; ++b) {
            if constexpr (kOverAligned) {
                ::operator delete(self.blocks_[b], std::align_val_t{alignof(Block)});
            } else {
                ::operator delete(self.blocks_[b]);
            }
            self.blocks_[b] = nullptr;
        }
    }

    Block* blocks_[kMaxSlots / kBlockSlots] = {};
    std::uint32_t count_ = 0;  // slots ever used; blocks cover them
    std::uint32_t free_head_ = kNoSlot;
    bool released_ = false;
};
