// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// A slot's two copies and the read and write protocol: create, load, store, update and
// remove, the claim that writers and deletes take, and the publish of a write.
#pragma once

#include "registry.h"

template <class T>
inline double GenerationRegistry<T>::create() noexcept {
    std::uint32_t index = 0;
    Slot* taken = take_slot(index);
    if (taken == nullptr) return 0.0;
    Slot& slot = *taken;
    // The slot is ours: dead, off every free list, and no writer holds it. Relaxed: the list
    // it came from carried its dead state here (see take_slot()).
    const std::uint64_t state = slot.state.load(std::memory_order_relaxed);
    const std::uint32_t old = generation(state);
    const std::uint32_t next = old == 0 ? start_of(index) : following(old);
    touch_shadow(index);
    mark_copy(index, state);
    put(slot.copies[copy_of(state)], T{});
    // Release: whoever reads this state as live sees the zeroed copy (a reader's acquire load
    // of the state, a writer's or deleter's acquiring claim). Without it a thread handed the
    // handle through a relaxed channel could read the slot's old values, or write before the
    // zeros and lose its write.
    slot.state.store((state & ~kGenerationMask) | std::uint64_t{next} << kGenerationShift | kLive,
                     std::memory_order_release);
    return handle_of(next, index);
}

template <class T>
inline bool GenerationRegistry<T>::remove(double handle) noexcept {
    Place place{};
    if (!locate(handle, place)) return false;
    Slot& slot = place.slot();
    std::uint64_t state = 0;
    if (!first_claim(slot.state, place.live, kLive, state)) [[unlikely]] {
        return remove_after(place.block, place.index, place.live, state);
    }
    free_slot(place.block, place.index, state & ~kLive);
    return true;
}

template <class T>
inline bool GenerationRegistry<T>::load(double handle, T& out) noexcept {
    Place place{};
    if (!locate(handle, place)) [[unlikely]] return false;
    // The first try inline, laid out as straight code with no branch taken (reads of live
    // handles are the common path; a host that reads many independent handles is bound by the
    // instructions and taken branches of each call), the others apart.
    Word words[kWords];
    const Read read = read_once(place, words);
    if (read != Read::kDone) [[unlikely]] {
        // Into a copy of its own, and the place by value: nothing of the common path (`out`,
        // `place`) then has its address taken, so it stays in registers.
        T later;
        if (read == Read::kNone || !load_after(place.block, place.index, place.live, later)) return false;
        std::memcpy(&out, &later, sizeof out);
        return true;
    }
#if defined(DBLKIT_REGISTRY_READ_TRIES)
    DBLKIT_REGISTRY_READ_TRIES(1u);  // a benchmark's count of a read's tries
#endif
    std::memcpy(&out, words, sizeof out);
    return true;
}

// One try of a read: the copy that the state names, if the state names the handle's object and
// is the same (no write completed, the object not dead) once the copy is read.
template <class T>
inline typename GenerationRegistry<T>::Read GenerationRegistry<T>::read_once(const Place& place, Word* words) noexcept {
    const Slot* slot = &place.slot();
    // Acquire: the copy that this state names, filled (put()) before the release store of
    // this state that it pairs with: publish()'s by the writer, or create()'s. Relaxed, the
    // words below could be read from before that fill, under a state that passes both
    // checks: an older write's values, or words of two writes. No stress test sees that
    // where the tests run: x86 (and qemu, which keeps x86's ordering) keeps loads in order,
    // an ARM core keeps them in order through the copy's address, which depends on this
    // state (a compiler need not keep that dependency), and ThreadSanitizer does not report
    // atomics read out of order. A test build's plain word shows it (read_mark()).
    const std::uint64_t state = slot->state.load(std::memory_order_acquire);
    if (!names(state, place)) [[unlikely]] return Read::kNone;
    read_mark(place, state);
    // Acquire: if a word read here came from a store made after `state` (a writer's, a
    // creator's or a free list's, each after its own change of the state: see put()),
    // that change is seen by the load below, which cannot move before these loads.
    // Relaxed, a read could return a free list's link or a later write's half as values.
    const Word* copy = slot->copies[copy_of(state)];
    for (std::size_t i = 0; i < kWords; ++i) words[i] = word(copy[i]).load(std::memory_order_acquire);
    const std::uint64_t again = slot->state.load(std::memory_order_relaxed);
    // Same object, no write completed.
    if (((again ^ state) & ~kWriting) != 0) [[unlikely]] return Read::kAgain;
    return Read::kDone;
}

// load(), after its first try found that a write completed (or the object died) while it read.
template <class T>
DBLKIT_REGISTRY_RARE inline bool GenerationRegistry<T>::load_after(Block* block, std::uint32_t index, std::uint64_t live,
                                                                   T& out) noexcept {
    const Place place{block, index, live};
    Word words[kWords];
    for ([[maybe_unused]] unsigned tries = 2;; ++tries) {
        const Read read = read_once(place, words);
        if (read == Read::kNone) return false;
        if (read == Read::kDone) {
#if defined(DBLKIT_REGISTRY_READ_TRIES)
            DBLKIT_REGISTRY_READ_TRIES(tries);
#endif
            break;
        }
    }
    std::memcpy(&out, words, sizeof out);
    return true;
}

template <class T>
inline bool GenerationRegistry<T>::store(double handle, const T& value) noexcept {
    // The value by copy: a small one then goes to the slow path by value (see write()).
    return write<false>(handle, [value](T& object) noexcept { object = value; });
}

template <class T>
template <class F>
inline bool GenerationRegistry<T>::update(double handle, F f) noexcept {
    static_assert(std::is_nothrow_invocable_v<F&, T&>, "GenerationRegistry::update: f(T&) must be noexcept");
    return write<true>(handle, f);
}

// Stores a value into a copy. Release, here and for every link: a reader that reads one of
// these words sees the change of the state made before it (the claim, the death before a
// list's link or a new object), so it retries (see load()).
template <class T>
inline void GenerationRegistry<T>::put(Word* copy, const T& value) noexcept {
    Word words[kWords];
    std::memcpy(words, &value, sizeof value);
    for (std::size_t i = 0; i < kWords; ++i) word(copy[i]).store(words[i], std::memory_order_release);
}

// The claim: waits until no writer holds a slot, then flips `bit` of its state (kLive to
// delete, kWriting to claim it for a write) with one compare-and-swap, if the handle still
// names its object. remove() and write() make the first attempt inline (first_claim()); this
// is the rest, after a first attempt found a write under way (it lands first) or lost a race.
// The state before the flip, or 0 if the handle does not name the object (any more).
//
// Acquire, on every claim: the last publish (or the creation) happens before the flip. A
// writer's update reads the copy it published, and every write then overwrites the other
// copy, which that publish's writer (or the one before) wrote; a delete's free-list link and
// the zeros of whoever creates in the slot next (the lists pass this on) come after the last
// write's stores. Relaxed, a write could land under an earlier one's words and a new object
// could get an old write's values.
// The claim's first attempt, inlined into remove() and write() so that their common path calls
// nothing and stores nothing before the compare-and-swap: whether it flipped `bit`. `state`
// is then the state before the flip; else the state seen, for claim_after().
template <class T>
inline bool GenerationRegistry<T>::first_claim(std::atomic<std::uint64_t>& word, std::uint64_t live, std::uint64_t bit,
                                               std::uint64_t& state) noexcept {
    state = word.load(std::memory_order_relaxed);
    // Acquire: the claim's (below).
    return (state & (kLive | kGenerationMask | kWriting)) == live &&
           word.compare_exchange_strong(state, state ^ bit, std::memory_order_acquire, std::memory_order_relaxed);
}

template <class T>
DBLKIT_REGISTRY_RARE inline std::uint64_t GenerationRegistry<T>::claim_after(std::atomic<std::uint64_t>& word, std::uint64_t live,
                                                                             std::uint64_t bit, std::uint64_t state) noexcept {
    for (;;) {
        if ((state & (kLive | kGenerationMask)) != live) return 0;
        if ((state & kWriting) != 0) {
            std::this_thread::yield();
            state = word.load(std::memory_order_relaxed);
            continue;
        }
        if (word.compare_exchange_weak(state, state ^ bit, std::memory_order_acquire, std::memory_order_relaxed)) {
            return state;
        }
    }
}

// Claims the slot (live, this generation, no other writer), fills the copy that is not
// current, and publishes it. While the claim holds, no other writer and no delete changes the
// state, so publishing is a plain store, and the write cannot land in a later object.
template <class T>
template <bool kReads, class F>
inline bool GenerationRegistry<T>::write(double handle, F&& f) noexcept {
    Place place{};
    if (!locate(handle, place)) return false;
    Slot& slot = place.slot();
    std::uint64_t state = 0;
    if (!first_claim(slot.state, place.live, kWriting, state)) [[unlikely]] {
        return write_after<kReads, SlowPathArgument<std::remove_cvref_t<F>>>(slot, place.index, place.live, state, f);
    }
    publish<kReads>(slot, place.index, state, f);
    return true;
}

// The same, after the first attempt found a write under way or lost a race.
template <class T>
template <bool kReads, class F>
DBLKIT_REGISTRY_RARE inline bool GenerationRegistry<T>::write_after(Slot& slot, std::uint32_t index, std::uint64_t live,
                                                                    std::uint64_t state, F f) noexcept {
    state = claim_after(slot.state, live, kWriting, state);
    if (state == 0) return false;
    publish<kReads>(slot, index, state, f);
    return true;
}

// Fills the copy that is not current and publishes it, with the slot claimed (`state`).
template <class T>
template <bool kReads, class F>
inline void GenerationRegistry<T>::publish(Slot& slot_ref, std::uint32_t index, std::uint64_t state, F& f) noexcept {
    touch_shadow(index);
    Slot* slot = &slot_ref;
    T object{};
    if constexpr (kReads) {
        Word words[kWords];
        const Word* current = slot->copies[copy_of(state)];
        // Relaxed: the claim's acquire made the last published copy visible, and nobody
        // writes it while the claim holds.
        for (std::size_t i = 0; i < kWords; ++i) words[i] = word(current[i]).load(std::memory_order_relaxed);
        std::memcpy(&object, words, sizeof object);
    }
    f(object);
    mark_copy(index, state + kOneWrite);
    put(slot->copies[copy_of(state) ^ 1], object);
    // Release: readers that see the new count see the copy it points at. The claim cleared.
    slot->state.store(state + kOneWrite, std::memory_order_release);
}

// remove(), after the first attempt found a write under way (it lands first) or lost a race.
template <class T>
DBLKIT_REGISTRY_RARE inline bool GenerationRegistry<T>::remove_after(Block* block, std::uint32_t index, std::uint64_t live,
                                                                     std::uint64_t state) noexcept {
    state = claim_after(block->slots[index & (kBlockSlots - 1)].state, live, kLive, state);
    if (state == 0) return false;
    free_slot(block, index, state & ~kLive);
    return true;
}
