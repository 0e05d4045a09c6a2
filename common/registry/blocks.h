// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// Blocks and heaps, made under the block lock, and their release when the module's static
// objects are destroyed (the releaser, one per module).
#pragma once

#include "registry.h"
#include "thread_numbers.h"

inline GenerationRegistryBase::Releaser::~Releaser() {
    for (GenerationRegistryBase* r = first.load(std::memory_order_acquire); r != nullptr; r = r->next_) {
        r->release_(*r);
    }
    Threads& threads = threads_of_module();
    if (threads.state.exchange(Threads::kReleased, std::memory_order_acquire) == Threads::kMade) {
#if defined(_WIN32)
        TlsFree(threads.key);
#else
        pthread_key_delete(threads.key);
#endif
    }
}
inline GenerationRegistryBase::Releaser GenerationRegistryBase::releaser_;

// Called once per registry, from its first allocation (under its block lock). The releaser
// was made when the module was loaded, and so is destroyed before anything that was made
// earlier (a host's object made before the module was loaded, whose destructor may still call
// an export).
inline void GenerationRegistryBase::enrol(void (*release)(GenerationRegistryBase&),
                                          void (*in_child)(GenerationRegistryBase&)) noexcept {
    release_ = release;
    forked_ = in_child;
    Releaser& releaser = releaser_of_module();
    GenerationRegistryBase* first = releaser.first.load(std::memory_order_relaxed);
    do {
        next_ = first;
    } while (!releaser.first.compare_exchange_weak(first, this, std::memory_order_release,
                                                   std::memory_order_relaxed));
}

// The heap of thread number n (kNoNumber: the shared one), made at its first use; null if
// memory runs out or the registry was released.
template <class T>
inline auto GenerationRegistry<T>::heap_of(std::uint32_t n) noexcept -> Heap* {
    // Acquire: the heap's zeroed fields, made before it was published.
    if (Heap* heap = heaps_[n].load(std::memory_order_acquire)) return heap;
    if (!lock()) return nullptr;
    Heap* heap = heaps_[n].load(std::memory_order_relaxed);
    if (heap == nullptr && may_allocate()) {
        if (void* memory = ::operator new(sizeof(Heap), std::align_val_t{alignof(Heap)}, std::nothrow)) {
            heap = new (memory) Heap;
            enrol_once(heap);
            heaps_[n].store(heap, std::memory_order_release);
        }
    }
    unlock();
    return heap;
}

// Makes block b; null if memory runs out or the registry was released.
template <class T>
inline auto GenerationRegistry<T>::add_block(std::uint32_t b) noexcept -> Block* {
    if (!lock()) return nullptr;
    Block* block = blocks_[b].load(std::memory_order_relaxed);
    if (block == nullptr && may_allocate()) {
        if (void* memory = ::operator new(sizeof(Block), std::align_val_t{kBlockAlignment}, std::nothrow)) {
            block = new (memory) Block;  // every state zero, whatever the memory held
            enrol_once(block);
            // Release: the zeroed states and the start, for whoever finds the block.
            blocks_[b].store(block, std::memory_order_release);
        }
    }
    unlock();
    return block;
}

// At the registry's first allocation (under the block lock): its start, and its releaser.
template <class T>
inline void GenerationRegistry<T>::enrol_once(const void* first) noexcept {
    if (enrolled_) return;
    enrolled_ = true;
    draw_.store(draw(this, first), std::memory_order_relaxed);
    enrol(&release, &forked);
}

// Leaves the registry naming nothing, then frees its blocks and heaps; create() makes nothing
// after. Runs as the module's static objects are destroyed, when no other thread may be inside.
template <class T>
inline void GenerationRegistry<T>::release(GenerationRegistryBase& base) {
    auto& self = static_cast<GenerationRegistry&>(base);
    self.released_.store(true, std::memory_order_relaxed);
    self.fresh_.store(kMaxSlots, std::memory_order_relaxed);
    self.depot_.store(0, std::memory_order_relaxed);
    for (std::atomic<Heap*>& entry : self.heaps_) {
        if (Heap* heap = entry.exchange(nullptr, std::memory_order_relaxed)) {
            ::operator delete(heap, std::align_val_t{alignof(Heap)});
        }
    }
    for (std::atomic<Block*>& entry : self.blocks_) {
        if (Block* block = entry.exchange(nullptr, std::memory_order_relaxed)) {
            ::operator delete(block, std::align_val_t{kBlockAlignment});
        }
    }
}
