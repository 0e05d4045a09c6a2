// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// Free slots: a thread's own list, the lists of remote frees, the depot of batches, runs of
// never-used slots, and the order in which a creation that finds its own list empty looks
// at them (refill()); and where a delete puts a dead slot (free_slot()).
#pragma once

#include "registry.h"

// A slot handed out, or on a list: its block was made before it (acquire, as in locate()).
template <class T>
inline auto GenerationRegistry<T>::slot_at(std::uint32_t index) noexcept -> Slot& {
    return blocks_[index >> kBlockBits].load(std::memory_order_acquire)->slots[index & (kBlockSlots - 1)];
}

// A free slot for a creation. Each list hands on the dead state and links of its slots: the
// thread's own list by program order (or, for a number's next holder, its top's release and
// acquire), the remote lists by their push's release and take's acquire, the depot likewise,
// fresh slots by the block's publication.
template <class T>
inline auto GenerationRegistry<T>::take_slot(std::uint32_t& index) noexcept -> Slot* {
    const std::uint32_t me = thread_number(true);
    // Acquire: the heap's zeroed fields, made before it was published (heap_of()).
    Heap* heap = me == kNoNumber ? nullptr : heaps_[me].load(std::memory_order_acquire);
    if (heap != nullptr && heap->busy.load(std::memory_order_relaxed) == 0 && enter(*heap)) [[likely]] {
        Slot* slot = pop(*heap, index);
        if (slot == nullptr) [[unlikely]] slot = found(refill(*heap, me, true), index);
        leave(*heap);
        return slot;
    }
    return found(take_slot_otherwise(me), index);
}

// The slot of what a rare path took (its index + 1, 0 for none). Those paths return the index
// rather than write it through a reference, which would keep create()'s index in memory.
template <class T>
inline auto GenerationRegistry<T>::found(std::uint32_t taken, std::uint32_t& index) noexcept -> Slot* {
    if (taken == 0) return nullptr;
    index = taken - 1;
    return &slot_at(index);
}

// A thread's first creation in this registry, which makes its heap; or a creation on a
// thread with no number, or from a signal handler that interrupted its thread inside its
// heap: through the shared heap.
template <class T>
DBLKIT_REGISTRY_RARE inline std::uint32_t GenerationRegistry<T>::take_slot_otherwise(std::uint32_t me) noexcept {
    std::uint32_t index = 0;
    if (me != kNoNumber && heaps_[me].load(std::memory_order_relaxed) == nullptr && heap_of(me) != nullptr) {
        return take_slot(index) != nullptr ? index + 1 : 0;
    }
    Heap* shared = heap_of(kNoNumber);
    if (shared == nullptr) return 0;
    // Acquire, with the release below: the shared heap's own list passes from thread to
    // thread. A call from a signal handler that interrupted this thread here gets no slot.
    if (!take_lock(sharing_, "shared lock")) return 0;
    // No wait for takes under way while the shared lock is held: a signal handler on the thread of
    // such a take may be waiting for this lock, and the take would never end (a thread with a
    // number comes here from such a handler itself).
    std::uint32_t taken = pop(*shared, index) != nullptr ? index + 1 : refill(*shared, kNoNumber, false);
    touch_shared_shadow();
    sharing_.store(0, std::memory_order_release);
    return taken;
}

// Enters a heap's own list on its thread; false (and not entered) while another thread takes
// the list. `busy` needs no ordering with other threads: its own thread (a signal handler on
// it) reads it, and a taker only after a barrier on every thread (take_owned()), so keeping
// the compiler from moving the list's accesses across it suffices.
template <class T>
inline bool GenerationRegistry<T>::enter(Heap& heap) noexcept {
    heap.busy.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Acquire: the emptied list, which the taker released with this flag's clearing. Relaxed,
    // this thread could read its own older top.
    if (heap.taking.load(std::memory_order_acquire) == 0) [[likely]] return true;
    leave(heap);
    return false;
}

template <class T>
inline void GenerationRegistry<T>::leave(Heap& heap) noexcept {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    heap.busy.store(0, std::memory_order_relaxed);
}

// Takes the top slot of a heap's own list.
template <class T>
inline auto GenerationRegistry<T>::pop(Heap& heap, std::uint32_t& index) noexcept -> Slot* {
    // Acquire, here and in push(): the list as the number's last holder left it (its release
    // stores of top; see take_number()). Its own thread reads its own stores anyway.
    const std::uint32_t top = heap.top.load(std::memory_order_acquire);
    if (top == 0) return nullptr;
    index = top - 1;
    pause_in_shared_pop(heap);
    pause_in_list();
    Slot& slot = slot_at(index);
    test_hook("list");
    heap.count.store(heap.count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    heap.top.store(linked(link(slot)), std::memory_order_release);
    return &slot;
}

// Puts a slot on a heap's own list; the older half of a full list goes to the depot.
template <class T>
inline void GenerationRegistry<T>::push(Heap& heap, std::uint32_t index, Slot& slot) noexcept {
    const std::uint32_t top = heap.top.load(std::memory_order_acquire);
    link(slot).store(top, std::memory_order_release);
    const std::uint32_t count = heap.count.load(std::memory_order_relaxed) + 1;
    heap.count.store(count, std::memory_order_relaxed);
    if (count == 2 * kRun) [[unlikely]] spill(heap, index);
    heap.top.store(index + 1, std::memory_order_release);
}

// Moves the older half of a heap's full own list (`top` on top) to the depot, as a batch.
template <class T>
DBLKIT_REGISTRY_RARE inline void GenerationRegistry<T>::spill(Heap& heap, std::uint32_t top) noexcept {
    const std::uint32_t last_kept = walk(top, kRun - 1);
    const std::uint32_t batch = linked(link(last_kept));
    link(last_kept).store(0, std::memory_order_release);
    heap.count.store(kRun, std::memory_order_relaxed);
    depot_push(batch - 1);
}

// The slot `steps` links below `index` on a list this thread holds.
template <class T>
inline std::uint32_t GenerationRegistry<T>::walk(std::uint32_t index, std::uint32_t steps) noexcept {
    for (; steps > 0; --steps) index = linked(link(index)) - 1;
    return index;
}

// Makes a chain of n free slots (first: the top slot + 1) an empty heap's own list: up to
// 2 runs less one as it is, a longer one cut into batches for the depot but for a run and
// what is left over.
template <class T>
inline void GenerationRegistry<T>::keep(Heap& heap, std::uint32_t first, std::uint32_t n) noexcept {
    if (n >= 2 * kRun) {
        pause_in_walk();
        test_hook("walk");
        const std::uint32_t last_kept = walk(first - 1, kRun - 1);
        std::uint32_t rest = linked(link(last_kept));
        std::uint32_t left = n - kRun;
        for (; left >= kRun; left -= kRun) {
            const std::uint32_t end = walk(rest - 1, kRun - 1);
            const std::uint32_t next = linked(link(end));
            link(end).store(0, std::memory_order_release);
            depot_push(rest - 1);
            rest = next;
        }
        link(last_kept).store(rest, std::memory_order_release);
        n = kRun + left;
    }
    heap.count.store(n, std::memory_order_relaxed);
    heap.top.store(first, std::memory_order_release);
}

// When a heap's own list is empty: what other threads freed to it; a batch from the depot;
// never-used slots of the blocks made so far; what was freed to any other heap; and only when
// all of these are empty (each as it was looked at), a new block. So free slots outside the
// threads' own lists never sit unseen while blocks are added. Fresh slots come before other
// heaps' so that a thread's slots lie together.
// A list of remote frees is on no list while its taker cuts it into batches for the depot
// (keep()): a quarter of a million slots, when other threads delete all that a burst made.
// So a thread that finds nothing adds a block only if no take was under way when it began to
// look and none started before it finished; else it looks again: a take may empty a list before
// this thread looks at it and fill the depot after, so reading only that none is under way, once
// before the looks, misses one that starts just after. Unless it may be that taker itself,
// interrupted by a signal handler (`may_wait` false). It looks again only while takes come,
// each of which puts its slots where a look finds them. Why that suffices, for every
// interleaving: let T be a take whose slots this thread did not find. If this thread's
// glance at T's list (take_remote()) read T's exchange or a later change of that list, the
// glance's acquire synchronised with the exchange (every change of a remote list is a
// read-modify-write, so each continues the release sequence of those before), and T's count,
// made before its exchange, is seen by the second load of `walks_`: it either differs from the
// first (T started meanwhile) or the first saw T under way, or the first saw T end, whose
// release (take_remote()) put T's batches before the look at the depot. Else the glance read
// the list before T's exchange: T's slots were pushed after this thread looked, by deletes that
// came after it began (their objects were alive when it did). So every slot made is, at the
// first load, alive, on a thread's own list, or found: the bound of generation_registry.h.
// The slot taken: its index + 1, 0 if none.
template <class T>
DBLKIT_REGISTRY_RARE inline std::uint32_t GenerationRegistry<T>::refill(Heap& heap, std::uint32_t me, bool may_wait) noexcept {
    std::uint32_t index = 0;
    for (;;) {
        // Acquire: the batches of every take that ended before (take_remote()'s release), for
        // the looks below. Read before them: a take that ends later leaves its batches there.
        const std::uint64_t walks = may_wait ? walks_.load(std::memory_order_acquire) : 0;
        test_hook("looks");
        if (take_remote(heap, heap, index) || take_batch(heap, index) || take_fresh(heap, me, false, index) ||
            steal(heap, index)) {
            return index + 1;
        }
        test_hook("looked");
        // Relaxed: a take whose exchange a glance above read is seen here through that glance's
        // acquire (above); one it did not read emptied nothing this thread missed.
        if (!may_wait || ((walks & kWalksUnderWay) == 0 && walks_.load(std::memory_order_relaxed) == walks)) break;
        std::this_thread::yield();
    }
    return take_fresh(heap, me, true, index) || take_owned(heap, index) ? index + 1 : 0;
}

// Takes every slot freed to `from`: the top one returned, the rest kept in `into`.
template <class T>
inline bool GenerationRegistry<T>::take_remote(Heap& into, Heap& from, std::uint32_t& index) noexcept {
    // A glance: no exchange for nothing. Acquire: an empty list read from another thread's
    // exchange (or a later push) comes with that taker's count, made before its exchange, for
    // refill()'s second load of walks_. Relaxed, on ARM or POWER the count could reach this
    // thread after the emptied list: a take that no look saw, and a block added for its slots.
    if (from.remote.load(std::memory_order_acquire) == 0) return false;
    // Counted from before the list leaves `from` until all of it is in `into` or the depot, so
    // that no thread adds a block meanwhile (refill()).
    walks_.fetch_add(kWalkStarted + 1, std::memory_order_relaxed);
    // Acquire: the links and dead states of every slot on the list, which each push released
    // (each push's compare-and-swap continues the release sequence of those before).
    // Relaxed, the walk of the chain could read links not yet written: a corrupt list.
    // Release: the count above, for a glance (above) or an exchange that reads this one's 0.
    const std::uint64_t taken = from.remote.exchange(0, std::memory_order_acq_rel);
    if (taken != 0) {
        index = static_cast<std::uint32_t>(taken & kTopMask) - 1;
        keep(into, linked(link(index)), static_cast<std::uint32_t>(taken >> kRemoteCountShift) - 1);
    }
    // Release: the batches pushed, for a thread that reads no take under way (refill()).
    walks_.fetch_sub(1, std::memory_order_release);
    return taken != 0;
}

// Pushes a slot onto another heap's list of remote frees.
template <class T>
DBLKIT_REGISTRY_RARE inline void GenerationRegistry<T>::push_remote(Heap& heap, std::uint32_t index, Slot& slot) noexcept {
    std::uint64_t head = heap.remote.load(std::memory_order_relaxed);
    do {
        link(slot).store(static_cast<Word>(head & kTopMask), std::memory_order_release);
        // Release: the link and the dead state, for whoever takes the list (take_remote()).
    } while (!heap.remote.compare_exchange_weak(
        head, ((head >> kRemoteCountShift) + 1) << kRemoteCountShift | (index + 1), std::memory_order_release,
        std::memory_order_relaxed));
}

template <class T>
inline void GenerationRegistry<T>::depot_push(std::uint32_t batch) noexcept {
    std::uint64_t head = depot_.load(std::memory_order_relaxed);
    do {
        next_batch(batch).store(static_cast<Word>(head & kTopMask), std::memory_order_release);
        // Release: the batch's links and dead states, for whoever pops it (take_batch()).
    } while (!depot_.compare_exchange_weak(head, changed(head, batch + 1), std::memory_order_release,
                                           std::memory_order_relaxed));
}

// Takes a batch from the depot: its top slot returned, the rest kept in the heap.
template <class T>
inline bool GenerationRegistry<T>::take_batch(Heap& heap, std::uint32_t& index) noexcept {
    // Acquire, on the load and on the exchange: the batch's links and dead states, which its
    // push released. Relaxed, the next batch's slot or a link in this one could be stale.
    std::uint64_t head = depot_.load(std::memory_order_acquire);
    while ((head & kTopMask) != 0) {
        const auto top = static_cast<std::uint32_t>(head & kTopMask) - 1;
        // If the batch was taken meanwhile this word may be anything (its slot in use again):
        // the exchange then fails, as the head's count of changes moved on.
        const std::uint32_t next = linked(next_batch(top));
        pause_in_pop();
        if (depot_.compare_exchange_weak(head, changed(head, next), std::memory_order_acquire,
                                         std::memory_order_acquire)) {
            index = top;
            keep(heap, linked(link(top)), kRun - 1);
            return true;
        }
    }
    return false;
}

// Takes a run of never-used slots (its first returned, the rest kept in the heap), so that
// different threads' objects do not share cache lines or pages; only from the blocks made so
// far unless `add` allows a new one.
template <class T>
inline bool GenerationRegistry<T>::take_fresh(Heap& heap, std::uint32_t me, bool add, std::uint32_t& index) noexcept {
    std::uint32_t first = fresh_.load(std::memory_order_relaxed);
    Block* block = nullptr;
    for (;;) {
        if (first >= kSlotsMade) return false;
        block = blocks_[first >> kBlockBits].load(std::memory_order_acquire);
        if (block == nullptr && (!add || (block = add_block(first >> kBlockBits)) == nullptr)) return false;
        // Relaxed: fresh_ only hands out runs; their block is found through blocks_ (acquire).
        if (fresh_.compare_exchange_weak(first, first + kRun, std::memory_order_relaxed)) break;
    }
    // Relaxed: a deleter reads it after claiming one of these slots, which a creation on this
    // thread (or one it handed the slot to) published after this store.
    block->runs[(first & (kBlockSlots - 1)) / kRun].store(static_cast<std::uint16_t>(me), std::memory_order_relaxed);
    for (std::uint32_t i = first + 1; i + 1 < first + kRun; ++i) link(i).store(i + 2, std::memory_order_release);
    link(first + kRun - 1).store(0, std::memory_order_release);
    index = first;
    heap.count.store(kRun - 1, std::memory_order_relaxed);
    heap.top.store(first + 2, std::memory_order_release);
    return true;
}

// Takes what was freed to another heap (any thread's, ended ones' included), starting where
// the last such search left off.
template <class T>
inline bool GenerationRegistry<T>::steal(Heap& mine, std::uint32_t& index) noexcept {
    const std::uint32_t heaps = numbers_used() + 1;  // and the shared heap, last
    const std::uint32_t from = steal_from_.fetch_add(1, std::memory_order_relaxed);  // only spreads thieves
    for (std::uint32_t k = 0; k < heaps; ++k) {
        std::uint32_t n = (from + k) % heaps;
        if (n == heaps - 1) n = kNoNumber;
        Heap* other = heaps_[n].load(std::memory_order_acquire);
        if (other != nullptr && other != &mine && take_remote(mine, *other, index)) return true;
    }
    return false;
}

// Puts a dead slot back: on this thread's own list if its run was taken into this thread's
// heap, else on that heap's list of remote frees. Or retires it, when its next generation
// would be the one it started at: no handle of this load then comes back.
template <class T>
DBLKIT_REGISTRY_APART inline void GenerationRegistry<T>::free_slot(Block* block, std::uint32_t index, std::uint64_t dead) noexcept {
    touch_shadow(index);
    if (following(generation(dead)) == start_of(index)) return;
    // Asked first, so that less is kept across the call.
    const std::uint32_t me = thread_number(false);
    // Relaxed, both: the claim's acquire made the run's owner and its heap visible (the slot
    // was created after both were stored).
    const std::uint32_t owner = block->runs[(index & (kBlockSlots - 1)) / kRun].load(std::memory_order_relaxed);
    Heap& heap = *heaps_[owner].load(std::memory_order_relaxed);
    Slot& slot = block->slots[index & (kBlockSlots - 1)];
    if (owner != kNoNumber && owner == me && heap.busy.load(std::memory_order_relaxed) == 0 && enter(heap)) {
        push(heap, index, slot);
        leave(heap);
        return;
    }
    push_remote(heap, index, slot);
}
