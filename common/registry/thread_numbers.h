// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// Thread numbers: the module's thread key, who holds each number, the free numbers and the
// sweep that takes back those of ended threads, for Windows, Linux and other POSIX systems;
// and the locks that hold their holder's thread id.
#pragma once

#include "registry.h"

// The module's key for each thread's number (made at the first creation in any of its
// registries, deleted by the releaser), and who holds each number. Constant-initialised and
// trivially destructible, so it is usable at any time.
struct GenerationRegistryBase::Threads {
    static constexpr int kNone = 0, kMaking = 1, kMade = 2, kNoKey = 3, kReleased = 4;
    // A number's holder: the id of its thread; kFree while on the free stack (and between
    // its pop and the store of its holder); kTaking between a new number's count and the
    // store of its holder, and while a sweep asks whether its holder has ended.
    static constexpr std::uint64_t kTaking = 0, kFree = ~std::uint64_t{0};
    std::atomic<int> state{kNone};
    std::atomic<std::uint32_t> used{0};    // numbers handed out so far
    std::atomic<std::uint32_t> enough{0};     // new numbers up to this, then a sweep
    std::atomic<bool> sweeping{false};         // one sweep at a time
    std::atomic<std::uint64_t> free_top{0};   // the stack of free numbers: see push_free()
    std::atomic<std::uint32_t> next_free[kMaxThreads] = {};
#if defined(_WIN32)
    unsigned long key = 0;
#else
    pthread_key_t key{};
#endif
    std::atomic<std::uint64_t> holders[kMaxThreads] = {};
};

// This thread's number, or kNoNumber. Kept in a thread-specific slot of the C library (a POSIX
// key, a Windows TLS index: not a C++ thread_local, whose storage glibc allocates on a
// thread's first use in a loaded module and MinGW emulates with a destructor that could
// outlive the DLL). Only creation (`assign`) takes a number, since that may allocate in the C
// library and a delete allocates nothing; a thread that has none, or any thread while the
// module has no key (none could be made, or the registries were released), gets kNoNumber.
inline std::uint32_t GenerationRegistryBase::thread_number(bool assign) noexcept {
    Threads& threads = threads_of_module();
    // Acquire: the key, made before the state said so (make_thread_key's release). Without it
    // a thread could pass a key not yet written to the C library.
    if (threads.state.load(std::memory_order_acquire) != Threads::kMade) [[unlikely]] {
        if (!assign || !key_made()) return kNoNumber;
    }
#if defined(_WIN32)
    const unsigned long last_error = GetLastError();  // TlsGetValue clears it; the host's
    auto value = reinterpret_cast<std::uintptr_t>(TlsGetValue(threads.key));
#else
    auto value = reinterpret_cast<std::uintptr_t>(pthread_getspecific(threads.key));
#endif
    if (value == 0 && assign) [[unlikely]] value = std::uintptr_t{number_for_this_thread()} + 1;
#if defined(_WIN32)
    SetLastError(last_error);
#endif
    return value == 0 ? kNoNumber : static_cast<std::uint32_t>(value - 1);
}

// Takes a lock that holds its holder's thread id (acquire: what its last holder did, which
// released it with a store of 0); false at once if this thread holds it already, as a call
// from a signal handler that interrupted its own thread inside the lock does: waiting there
// would never end. Relaxed on failure: the holder is only compared with this thread, whose
// own store a load on this thread always sees (or a later one).
inline bool GenerationRegistryBase::take_lock(std::atomic<std::uint64_t>& lock, const char* point) noexcept {
    const std::uint64_t me = current_thread();
    for (std::uint64_t holder = 0;
         !lock.compare_exchange_weak(holder, me, std::memory_order_acquire, std::memory_order_relaxed); holder = 0) {
        if (holder == me) return false;
        if (holder != 0) std::this_thread::yield();
    }
    test_hook(point);
    return true;
}

// Takes such a lock only if it is free (acquire, as above): for a look that must not wait.
inline bool GenerationRegistryBase::try_lock(std::atomic<std::uint64_t>& lock) noexcept {
    std::uint64_t free_lock = 0;
    return lock.compare_exchange_strong(free_lock, current_thread(), std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

// How many numbers were handed out: every heap's number is below it.
inline std::uint32_t GenerationRegistryBase::numbers_used() noexcept {
    return std::min(threads_of_module().used.load(std::memory_order_relaxed), kMaxThreads);
}

// Whether the module's registries were released: nothing may be made from then on.
inline bool GenerationRegistryBase::module_released() noexcept {
    return threads_of_module().state.load(std::memory_order_relaxed) == Threads::kReleased;
}

// Calls take() while no live thread holds number n, and keeps the number from every other
// thread meanwhile: when its holder has ended. False, and take() not called, if its holder lives,
// is being changed, or the number is free: a free number is taken by a plain store of its new
// holder (take_number()), which no mark here would keep out.
template <class F>
DBLKIT_REGISTRY_RARE inline bool GenerationRegistryBase::with_ended_number(std::uint32_t n, F take) noexcept {
    Threads& threads = threads_of_module();
    std::uint64_t holder = threads.holders[n].load(std::memory_order_relaxed);
    // Marked as being taken before the system is asked, as in take_number().
    if (holder == Threads::kTaking || holder == Threads::kFree ||
        !threads.holders[n].compare_exchange_strong(holder, Threads::kTaking, std::memory_order_relaxed)) {
        return false;
    }
#if defined(_WIN32)
    const unsigned long last_error = GetLastError();  // the host's, which ended() may change
#else
    const int saved_errno = errno;
#endif
    const bool gone = ended(holder);
#if defined(_WIN32)
    SetLastError(last_error);
#else
    errno = saved_errno;
#endif
    if (gone) {
        // As in take_number(): the ended thread's last stores to its heaps are read after the
        // system's word that it ended.
#if !defined(__SANITIZE_THREAD__)
        std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
        take();
    }
    // Release: what take() changed in the number's heaps, for its next holder (take_number()'s
    // compare-and-swap, then its fence; without fences, the heap's top).
    threads.holders[n].store(holder, std::memory_order_release);
    return gone;
}

inline auto GenerationRegistryBase::threads_of_module() noexcept -> Threads& {
    static Threads threads;  // one per module, like the releaser; no guard: constant-initialised
    return threads;
}

// Whether the module's key is made, making it at the module's first creation. A creation that
// finds it being made goes through the shared heap rather than wait: it may come from a
// signal handler that interrupted the making on its own thread.
DBLKIT_REGISTRY_RARE inline bool GenerationRegistryBase::key_made() noexcept {
    Threads& threads = threads_of_module();
    if (threads.state.load(std::memory_order_relaxed) == Threads::kNone) make_thread_key();
    return threads.state.load(std::memory_order_acquire) == Threads::kMade;
}

inline void GenerationRegistryBase::make_thread_key() noexcept {
    Threads& threads = threads_of_module();
    int none = Threads::kNone;
    if (!threads.state.compare_exchange_strong(none, Threads::kMaking, std::memory_order_relaxed)) return;
    test_hook("key");
#if defined(_WIN32)
    threads.key = TlsAlloc();
    const bool made = threads.key != 0xfffffffful;  // TLS_OUT_OF_INDEXES
#else
    pthread_key_t key{};
    const bool made = pthread_key_create(&key, nullptr) == 0;  // no destructor to outlive us
    threads.key = key;  // written here, where ThreadSanitizer sees it, not inside the C library
    // A forked child's thread keeps its number under its new id (glibc drops the handler when
    // the module is unloaded).
    if (made) pthread_atfork(nullptr, nullptr, &after_fork);
#endif
    // Release: the key, for whoever reads the state as made. Without a key no thread has a
    // number: every creation goes through the shared heap.
    threads.state.store(made ? Threads::kMade : Threads::kNoKey, std::memory_order_release);
}

// The id the system knows this thread by: unique among live threads, reused after.
inline std::uint64_t GenerationRegistryBase::current_thread() noexcept {
#if defined(_WIN32)
    return GetCurrentThreadId();
#elif defined(__linux__)
    return static_cast<std::uint64_t>(syscall(SYS_gettid));
#else
    std::uint64_t id = 0;  // pthread_t is an integer or a pointer, depending on the system
    const pthread_t self = pthread_self();
    std::memcpy(&id, &self, std::min(sizeof id, sizeof self));
    return id;
#endif
}

// Whether the thread of this id has ended. A live thread of a reused id keeps the number from
// being taken (until it ends too), which delays reuse but never hands a live thread's heaps
// to another. Where the system cannot tell, no number is taken from a thread that ended (but a
// later thread with the same id takes its own id's number back: see take_number()). One
// system call, whatever the number of threads.
inline bool GenerationRegistryBase::ended(std::uint64_t id) noexcept {
#if defined(_WIN32)
    void* thread = OpenThread(0x00100000ul /* SYNCHRONIZE */, 0, static_cast<unsigned long>(id));
    if (thread == nullptr) return GetLastError() == 87;  // ERROR_INVALID_PARAMETER: no such thread
    const bool signalled = WaitForSingleObject(thread, 0) == 0;  // WAIT_OBJECT_0: it has ended
    CloseHandle(thread);
    return signalled;
#elif defined(__linux__)
    return syscall(SYS_tgkill, getpid(), static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
#else
    (void)id;
    return false;
#endif
}

// A number for a thread that has none, kept in its thread-specific slot; kNoNumber if every
// one is held by a live thread. kNoNumber too is kept, so that such a thread does not search
// again at every creation.
DBLKIT_REGISTRY_RARE inline std::uint32_t GenerationRegistryBase::number_for_this_thread() noexcept {
    Threads& threads = threads_of_module();
    std::uint32_t n = take_number();
#if defined(_WIN32)
    if (TlsSetValue(threads.key, reinterpret_cast<void*>(std::uintptr_t{n} + 1)) == 0) {
#else
    if (pthread_setspecific(threads.key, reinterpret_cast<void*>(std::uintptr_t{n} + 1)) != 0) {
#endif
        if (n != kNoNumber) {  // given back
            threads.holders[n].store(Threads::kFree, std::memory_order_relaxed);
            push_free(n);
        }
        n = kNoNumber;
    }
    return n;
}

// Asks the system about the holder of every number handed out: the numbers of threads that
// ended go on the free stack, and new numbers are allowed up to twice those found alive.
DBLKIT_REGISTRY_RARE inline void GenerationRegistryBase::sweep(std::uint64_t me) noexcept {
    Threads& threads = threads_of_module();
    const std::uint32_t used = numbers_used();
    std::uint32_t alive = 0;
    for (std::uint32_t k = 0; k < used; ++k) {
        std::uint64_t holder = threads.holders[k].load(std::memory_order_relaxed);
        if (holder == Threads::kFree) continue;  // on the free stack already
        // Marked as being taken before the system is asked: else a new thread given the
        // ended one's id could take the number as its own (where the system cannot say, by
        // its own id) between the question and the mark, and two threads would share a heap.
        // A number being counted (kTaking) is held.
        if (holder == Threads::kTaking ||
            !threads.holders[k].compare_exchange_strong(holder, Threads::kTaking, std::memory_order_relaxed)) {
            ++alive;
            continue;
        }
        // A holder with this thread's id has ended: this thread holds no number.
        if (holder != me && !ended(holder)) {
            threads.holders[k].store(holder, std::memory_order_relaxed);  // its thread lives
            ++alive;
            continue;
        }
        threads.holders[k].store(Threads::kFree, std::memory_order_relaxed);
        push_free(k);
    }
    threads.enough.store(2 * alive, std::memory_order_relaxed);
}

// The stack of free numbers: its head is the top number + 1 (0: empty) in bits 0-31 and a
// count of changes above, so that a pop whose top was taken and put back meanwhile fails.
inline void GenerationRegistryBase::push_free(std::uint32_t n) noexcept {
    Threads& threads = threads_of_module();
    std::uint64_t head = threads.free_top.load(std::memory_order_relaxed);
    do {
        // Relaxed: the link is read only by a pop whose exchange saw this push's head (the
        // count of changes rejects any other), and reading the number's holder needs nothing.
        threads.next_free[n].store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
    } while (!threads.free_top.compare_exchange_weak(head, ((head >> 32) + 1) << 32 | (n + 1), std::memory_order_release,
                                                 std::memory_order_relaxed));
}

inline bool GenerationRegistryBase::pop_free(std::uint32_t& n) noexcept {
    Threads& threads = threads_of_module();
    // Acquire, on the load and the exchange: the link of the top, stored before its push's
    // release. Relaxed, the pop could read an older link and hand a number out twice.
    std::uint64_t head = threads.free_top.load(std::memory_order_acquire);
    while (static_cast<std::uint32_t>(head) != 0) {
        const std::uint32_t top = static_cast<std::uint32_t>(head) - 1;
        const std::uint32_t next = threads.next_free[top].load(std::memory_order_relaxed);
        if (threads.free_top.compare_exchange_weak(head, ((head >> 32) + 1) << 32 | next, std::memory_order_acquire,
                                               std::memory_order_acquire)) {
            n = top;
            return true;
        }
    }
    return false;
}

// A number never handed out, if fewer than `limit` (and kMaxThreads) are.
inline bool GenerationRegistryBase::new_number(std::uint32_t& n, std::uint32_t limit) noexcept {
    Threads& threads = threads_of_module();
    limit = std::min(limit, kMaxThreads);
    std::uint32_t next = threads.used.load(std::memory_order_relaxed);
    while (next < limit && !threads.used.compare_exchange_weak(next, next + 1, std::memory_order_relaxed)) {}
    if (next >= limit) return false;
    n = next;
    return true;
}

// A number for this thread, kNoNumber if every one is held by a live thread. Its cost does
// not grow with the threads: a number known to be free (one CAS), else a new number while
// they are fewer than twice the threads found alive at the last sweep, else a sweep, which
// asks the system about every number and frees those whose thread ended. A sweep comes at
// most once per (threads found alive) new threads, so a new thread makes fewer than three
// questions on average; the new thread that makes one pays for them all (a few ms for 4000
// threads). Threads that start during a sweep do not wait for it: they take new numbers.
inline std::uint32_t GenerationRegistryBase::take_number() noexcept {
    Threads& threads = threads_of_module();
#if !defined(_WIN32)
    const int saved_errno = errno;  // the host's, which the system calls below may change
#endif
    const std::uint64_t me = current_thread();
    std::uint32_t n = kNoNumber;
#if !defined(_WIN32) && !defined(__linux__)
    // The system cannot say whether a thread ended: a number held under this thread's own id
    // (its holder, which had this id, has ended) is the only one to take back. Loads alone.
    const std::uint32_t used = numbers_used();
    for (std::uint32_t k = 0; n == kNoNumber && k < used; ++k) {
        std::uint64_t holder = me;
        if (threads.holders[k].compare_exchange_strong(holder, me, std::memory_order_relaxed)) n = k;
    }
#endif
    if (n == kNoNumber && !pop_free(n) && !new_number(n, threads.enough.load(std::memory_order_relaxed))) {
        // Acquire and release: the free numbers' links and the count of live ones, from one
        // sweep to the next (they are atomics; the flag only keeps sweeps apart).
        if (!threads.sweeping.exchange(true, std::memory_order_acquire)) {
            sweep(me);
            threads.sweeping.store(false, std::memory_order_release);
        }
        if (!pop_free(n)) new_number(n, kMaxThreads);
    }
    // Relaxed, here and on the holders: they only decide who holds a number; what a number's
    // heaps hold passes from holder to holder through their tops (see the fence below).
    if (n != kNoNumber) threads.holders[n].store(me, std::memory_order_relaxed);
    // The heaps of a number whose holder ended hold what that thread last wrote there: it
    // published each change of its lists with a release store of their top, which the next
    // holder loads with acquire (see pop()). This fence keeps those loads after the system's
    // word that the thread ended (the kernel orders a thread's stores before its id is freed),
    // which reached this thread through the sweep's push (release) and the pop (acquire), so
    // that they read its last stores. (ThreadSanitizer, which has no fences, sees the order
    // through the release and acquire of the top alone.)
#if !defined(__SANITIZE_THREAD__)
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
#if !defined(_WIN32)
    errno = saved_errno;
#endif
    return std::min(n, kNoNumber);
}

#if !defined(_WIN32)
// In a forked child, the thread that forked is the only one left, under a new id.
inline void GenerationRegistryBase::after_fork() noexcept {
    Threads& threads = threads_of_module();
    if (threads.state.load(std::memory_order_relaxed) != Threads::kMade) return;
    const auto value = reinterpret_cast<std::uintptr_t>(pthread_getspecific(threads.key));
    if (value != 0 && value - 1 < kMaxThreads) threads.holders[value - 1].store(current_thread(), std::memory_order_relaxed);
    // Every other number's thread is gone: each number is free, the stack made again (a thread
    // may have been between a pop and the store of its holder, or held one as kTaking while it
    // asked the system or took its lists, or been sweeping: none of it would ever end).
    threads.free_top.store(0, std::memory_order_relaxed);
    for (std::uint32_t k = numbers_used(); k-- > 0;) {
        if (k + 1 == value) continue;
        threads.holders[k].store(Threads::kFree, std::memory_order_relaxed);
        push_free(k);
    }
    threads.sweeping.store(false, std::memory_order_relaxed);
    // What those threads were moving is lost to the child (it stays made): no creation waits for it.
    for (GenerationRegistryBase* r = releaser_of_module().first.load(std::memory_order_acquire); r != nullptr; r = r->next_) {
        r->forked_(*r);
        r->walks_.store(0, std::memory_order_relaxed);
        r->adding_.store(0, std::memory_order_relaxed);
        r->sharing_.store(0, std::memory_order_relaxed);
    }
}
#endif
