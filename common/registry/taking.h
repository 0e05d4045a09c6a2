// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// When every slot has been made and no list has one: taking another thread's own list whole,
// its owner kept out by a barrier on every thread of the process.
#pragma once

#include "registry.h"
#include "thread_numbers.h"

// A full memory barrier on every running thread of the process, each at some point of its own
// (Linux membarrier, Windows FlushProcessWriteBuffers), so that a thread's plain store, then
// load, need only a compiler fence between them to pair with another's store, barrier, load.
// False where the system has none.
DBLKIT_REGISTRY_RARE inline bool GenerationRegistryBase::barrier_everywhere() noexcept {
#if defined(_WIN32)
    FlushProcessWriteBuffers();
    return true;
#elif defined(__linux__) && defined(SYS_membarrier)
    const int saved_errno = errno;
    // MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED (once per process; again does nothing), then
    // MEMBARRIER_CMD_PRIVATE_EXPEDITED: IPIs to the CPUs running this process's threads only.
    static std::atomic<int> registered{0};  // constant-initialised: no guard
    if (registered.load(std::memory_order_relaxed) == 0) {
        registered.store(syscall(SYS_membarrier, 16, 0, 0) == 0 ? 1 : -1, std::memory_order_relaxed);
    }
    const bool done = registered.load(std::memory_order_relaxed) == 1 && syscall(SYS_membarrier, 8, 0, 0) == 0;
    errno = saved_errno;
    return done;
#else
    return false;
#endif
}

// When nothing else is left: the own list of another heap, which its thread alone touches
// otherwise. Each heap whose own list holds slots (as it was looked at), the first that gives
// some: an ended thread's, with its number held (with_ended_number()); the shared heap's,
// under its lock if that is free; a live thread's, when it is not inside the list. For that,
// the taker raises the heap's `taking`, makes a barrier on every thread, then reads `busy`:
// the owner stores `busy`, then loads `taking` (enter()), with only a compiler fence between,
// so the barrier falls on its thread either before that store (its load then sees `taking`
// and it keeps out) or after it (the taker then sees `busy` and keeps out). Where the system
// has no such barrier, live threads' lists are passed over.
template <class T>
DBLKIT_REGISTRY_RARE inline bool GenerationRegistry<T>::take_owned(Heap& mine, std::uint32_t& index) noexcept {
    const std::uint32_t heaps = numbers_used() + 1;  // and the shared heap, last
    bool barrier_tried = false, barrier = false;
    for (std::uint32_t k = 0; k < heaps; ++k) {
        const std::uint32_t n = k == heaps - 1 ? kNoNumber : k;
        Heap* other = heaps_[n].load(std::memory_order_acquire);
        // A glance: a list that fills after it is a delete that came after this creation.
        if (other == nullptr || other == &mine || other->top.load(std::memory_order_relaxed) == 0) continue;
        bool taken = false;
        auto take = [&]() noexcept { taken = take_list(mine, *other, index); };
        if (n == kNoNumber) {
            // Tried once, never waited for: its holder is using it (maybe this thread, interrupted).
            if (!try_lock(sharing_)) continue;
            take();
            sharing_.store(0, std::memory_order_release);
        } else {
            // One taker at a time, by either road below: two would hand the list's slots out
            // twice. Relaxed: only `busy` is ordered with it, by the barrier.
            if (other->taking.exchange(1, std::memory_order_relaxed) != 0) continue;
            if (!with_ended_number(n, take)) {
                if (!barrier_tried) barrier = barrier_everywhere(), barrier_tried = true;
                if (barrier && other->busy.load(std::memory_order_relaxed) == 0) take();
            }
            // Release: the emptied list, for the owner's next entry (enter()'s acquire).
            other->taking.store(0, std::memory_order_release);
        }
        if (taken) return true;
    }
    return false;
}

// Takes a heap's own list whole, its owner kept out: the top slot returned, the rest kept in
// `into`, whose own list is empty.
template <class T>
inline bool GenerationRegistry<T>::take_list(Heap& into, Heap& from, std::uint32_t& index) noexcept {
    if (from.busy.load(std::memory_order_relaxed) != 0) return false;  // its thread ended inside it
    // Acquire: the list as its owner left it, published by its last release store of top.
    const std::uint32_t top = from.top.load(std::memory_order_acquire);
    if (top == 0) return false;
    pause_in_list();
    const std::uint32_t count = from.count.load(std::memory_order_relaxed);
    from.count.store(0, std::memory_order_relaxed);
    test_hook("taking");
    from.top.store(0, std::memory_order_release);  // for the number's next holder (see pop())
    index = top - 1;
    keep(into, linked(link(index)), count - 1);
    return true;
}

// In a forked child, where the thread that raised a heap's `taking` is gone and its take never
// ends: the flag lowered, so that the list's owner (the thread that forked, or a later holder
// of the number) uses it again, and its count made again from the list, which the take may have
// left between its count and its top (count 0: a pop would wrap it, and a later take walk past
// the list's end). The list's links are whole until its top is cleared (take_list() walks only
// after), and its slots were not handed out. Runs in the child before any other call.
template <class T>
DBLKIT_REGISTRY_RARE inline void GenerationRegistry<T>::forked(GenerationRegistryBase& base) noexcept {
    auto& self = static_cast<GenerationRegistry&>(base);
    for (std::atomic<Heap*>& entry : self.heaps_) {
        Heap* heap = entry.load(std::memory_order_relaxed);
        if (heap == nullptr || heap->taking.load(std::memory_order_relaxed) == 0) continue;
        std::uint32_t count = 0;
        for (std::uint32_t top = heap->top.load(std::memory_order_relaxed); top != 0; top = linked(self.link(top - 1))) {
            ++count;
        }
        heap->count.store(count, std::memory_order_relaxed);
        heap->taking.store(0, std::memory_order_relaxed);
    }
}
