// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// The points a test build adds (a test module defines the macros that turn them on): signals
// raised where a handler's call must not wait, plain words that ThreadSanitizer watches, and
// pauses that open a window a stress test must reach. Nothing in a real build.
#pragma once

#include "registry.h"

// A test build's point where a signal may arrive (DBLKIT_REGISTRY_HOOK, defined only by a test
// module, which raises its signal there): inside the key's making, a list change, the block
// lock and the shared heap's lock, where a handler's call must not wait for its own thread.
// Also where a test holds a thread to force an interleaving: a refill's looks ("looks" before
// them, "looked" after them found nothing), the walk of a taken list ("walk"), and the taking
// of another thread's own list between its count and its top ("taking").
// Nothing in a real build.
inline void GenerationRegistryBase::test_hook([[maybe_unused]] const char* point) noexcept {
#if defined(DBLKIT_REGISTRY_HOOK)
    DBLKIT_REGISTRY_HOOK(point);
#endif
}

// A test build's check of the hand-over of a slot (DBLKIT_REGISTRY_SHADOW, defined only by a
// test module): a plain word per slot that whoever owns the slot writes (a creator, a writer
// holding the claim, a deleter), so that ThreadSanitizer reports a race if an ordering that
// passes the slot from one owner to the next is too weak. Nothing in a real build.
template <class T>
inline void GenerationRegistry<T>::touch_shadow([[maybe_unused]] std::uint32_t index) noexcept {
#if defined(DBLKIT_REGISTRY_SHADOW)
    blocks_[index >> kBlockBits].load(std::memory_order_relaxed)->shadow[index & (kBlockSlots - 1)] = index;
#endif
}

// A test build's check of the read path (DBLKIT_REGISTRY_READ_SHADOW, defined only by a test
// module whose test never reads an object while it is written): a plain word per copy, which
// whoever fills the copy writes before publishing it and a reader reads right after loading
// the state that names it, so that ThreadSanitizer reports a race if that load does not
// acquire the publish. Nothing in a real build.
template <class T>
inline void GenerationRegistry<T>::mark_copy([[maybe_unused]] std::uint32_t index, [[maybe_unused]] std::uint64_t state) noexcept {
#if defined(DBLKIT_REGISTRY_READ_SHADOW)
    blocks_[index >> kBlockBits].load(std::memory_order_relaxed)->copy_shadow[index & (kBlockSlots - 1)][copy_of(state)] = index;
#endif
}

template <class T>
inline void GenerationRegistry<T>::read_mark([[maybe_unused]] const Place& place, [[maybe_unused]] std::uint64_t state) noexcept {
#if defined(DBLKIT_REGISTRY_READ_SHADOW)
    [[maybe_unused]] volatile std::uint32_t mark = place.block->copy_shadow[place.index & (kBlockSlots - 1)][copy_of(state)];
#endif
}

// A test build's pause before the walk of a long list into batches (keep()), so that other
// threads run dry while it holds the list, and make many objects meanwhile if they may.
template <class T>
inline void GenerationRegistry<T>::pause_in_walk() noexcept {
#if defined(DBLKIT_REGISTRY_SHADOW) && defined(__SANITIZE_THREAD__)
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // its threads run some ten times slower
#elif defined(DBLKIT_REGISTRY_SHADOW)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
#endif
}

// A test build's pause in the depot's pop, between reading the next batch and the exchange,
// so that a stress test reaches the moment where only the head's count of changes tells a
// batch taken and put back meanwhile.
template <class T>
inline void GenerationRegistry<T>::pause_in_pop() noexcept {
#if defined(DBLKIT_REGISTRY_SHADOW)
    std::this_thread::sleep_for(std::chrono::microseconds(20));  // once a batch: cheap
#endif
}

// A test build's checks of the shared heap's lock: a pause in each pop from that heap (always
// under the lock) between reading the top and moving it, so that without the lock two threads
// take the same slot; and a plain word written last before each unlock (after every release
// store of the turn, which would order it otherwise), so that ThreadSanitizer reports a race
// if the lock does not order one holder's turn before the next one's.
template <class T>
inline void GenerationRegistry<T>::pause_in_shared_pop([[maybe_unused]] Heap& heap) noexcept {
#if defined(DBLKIT_REGISTRY_SHADOW)
    if (&heap != heaps_[kNoNumber].load(std::memory_order_relaxed)) return;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
#endif
}

template <class T>
inline void GenerationRegistry<T>::touch_shared_shadow() noexcept {
#if defined(DBLKIT_REGISTRY_SHADOW)
    ++shared_shadow_;
#endif
}

// A test build's pause in a pop from a thread's own list, and in another thread's taking of
// it, once every slot is made (DBLKIT_REGISTRY_TEST_SLOT_BITS), so that a stress test reaches
// the moments where only `busy` and `taking` keep the two apart.
template <class T>
inline void GenerationRegistry<T>::pause_in_list() noexcept {
#if defined(DBLKIT_REGISTRY_TEST_SLOT_BITS)
    if (fresh_.load(std::memory_order_relaxed) < kSlotsMade) return;
    // A spin, not a sleep: a sleep's wake-up can take a millisecond on a busy machine.
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < end) {}
#endif
}
