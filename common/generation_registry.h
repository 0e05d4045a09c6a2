// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// A registry of objects named by generation handles: a handle stays valid until its object is
// deleted, and never names a later object, however long the host runs. Every member may be called
// from any thread at any time; reads take no lock. pairgen keeps its pairs in one; a module of
// another type can use it the same way.
//
// A handle is an exact whole-number double (its value, not its bit pattern):
//
//   | bits of the value | content                               |
//   |-------------------|---------------------------------------|
//   | 0 .. 23           | slot index, 0 .. 2^24 - 1             |
//   | 24 .. 45          | generation, 2^8 .. 2^22 - 1           |
//
// so every handle lies in [2^32, 2^46): never 0.0, and below 10^14, so 14 significant decimal
// digits give it back. Each load of the module draws a key, and each slot starts at a generation
// hashed from its index and that key; a slot's generation steps by one (from 2^22 - 1 to 2^8)
// each time it is reused, and a slot whose generation would come back round to its start is
// retired for good rather than wrapped. So a handle never names a later object of the same load,
// and one from an earlier load names an object of this one only if its generation happens to be
// the one that object's slot has now (1 in 4,194,048, the count of generations, for a key drawn at
// random). A handle is checked by comparing its bit pattern with the live handle's, as integers,
// so the check holds under any floating-point flags (-ffast-math, x87 arithmetic).
//
// What a handle survives. A value that is not a live handle exactly names nothing when it is not
// a whole number in [2^32, 2^46) (a fraction, a negative, NaN, anything below 2^32: so a handle
// cut to a 32-bit integer, signed or not), or when it keeps the handle's slot with another
// generation (a slot has one generation at a time: so one flipped bit of the generation). A
// handle comes back whole from 14 or more significant decimal digits. Other damage lands on
// another slot, whose generation is unrelated to the handle's since starts are hashed per slot:
// it names that slot's object only with probability 1 in 4,194,048 (about 2^-22) per damaged
// value, if the slot is live. That covers rounding to single precision, to 6 or 10 significant
// digits, a flipped bit of the slot index or of the exponent, and the high 32 bits of one
// handle's double joined to the low 32 of another's (unless that gives one of the two handles
// back, which no rule can tell). Measured over 1,048,576 live pairs after churn (the test
// PairgenDamage): of about a million values rounded to single precision, to 6 or to 10 digits,
// or with halves joined, 0 or 1 named a pair in each run (0.02 to 0.23 expected); of 8.4 million
// with one bit flipped, 1 or 2 (0.5 expected; one coincidence of two slots' generations is met
// from both sides), and of 67 million (every bit of every handle), 2 to 4; none cut to 32 bits.
// With every slot starting at one generation, 75% of those rounded to single precision, 46% of
// those rounded to 10 digits and 16% of those flipped named a pair. Deliberate guessing is not
// covered: 2^22 handles made up for one live slot find its object.
//
// Objects are copied in and out (load, store, update); T must be trivially copyable, its size a
// multiple of 4 bytes; any alignment (the copies are kept as words and copied to the caller's T).
//
// T's bytes are copied as they are: padding bytes in T are copied too (with whatever they hold),
// so give T no padding if its bytes are compared or hashed.
//
// Free slots, the way a heap with per-thread caches keeps them. Each thread that creates gets a
// number, and in each registry a heap of that number: a list of free slots that only its thread
// touches (plain loads and stores, no read-modify-write), and a list where other threads' deletes
// of the slots it handed out land (one compare-and-swap each), which it takes over whole when its
// own list runs dry. So freed slots go back to the thread that uses them. A thread's own list
// holds fewer than two runs (kRun slots, 512 for a pair of doubles); past that, a run's worth goes
// as one batch to a depot that every thread takes from. A thread with no slot left takes, in
// order: what others freed to it, a batch, never-used slots of the blocks made so far, what
// others freed to any other heap, and only then adds a block; while another thread is taking a
// list of such frees (which, cut into batches, may hold all that a burst made), it waits for
// that list's batches instead: a creation may wait for another thread's take (not when it comes
// from a signal handler that interrupted its thread inside the registry). So:
//
//   slots made <= the most objects alive at once + 2 runs per thread number + a block or two
//                 + one slot per 4,194,048 creations (each slot's retirement, above)
//
// where thread numbers are at most twice the most threads that held one at once (plus those that
// started during a sweep, below), and never more than kMaxThreads.
//
// When every slot has been made and none of those places has one, a creation takes, before it
// returns 0.0, another thread's own list: an ended thread's (its number held meanwhile, so that no
// new thread takes it), the shared heap's (if its lock is free), or a live thread's that is not
// inside its list at that moment. For that, the creator raises a flag on the heap, makes a barrier
// on every thread of the process (Linux membarrier, Windows FlushProcessWriteBuffers), then looks
// whether the owner is inside; an owner that finds the flag raised creates through the shared heap
// and deletes to its list of remote frees, so its own path stays free of fences. What a creation
// that returns 0.0 may still have missed:
//   - slots that another call is moving at that moment (from a list to a thread, or between lists),
//     and the own list of a thread that is inside a call of this registry at that moment;
//   - where the system has no such barrier (POSIX systems other than Linux; a Linux kernel older
//     than 4.14, or one that refuses membarrier), the own lists of live threads: fewer than two
//     runs each.
//
// A thread ends without notice (nothing of the module may run at its exit, which could come after
// the module is unloaded): its number, with its heaps, goes to a later thread that needs one once
// the system says the thread has ended (Linux: its id is gone; Windows: its thread object is
// signalled). A thread's first creation takes a number known to be free; if there is none, a new
// number while they are fewer than twice the threads found alive at the last sweep; and past that,
// it sweeps: it asks the system about every number's thread, and the numbers of those that ended
// become free. So a sweep comes at most once per (threads found alive) new threads, and a thread's
// first creation costs the same however many threads hold numbers (a few microseconds with 4000 of
// them), but for the one thread in thousands that sweeps. Once kMaxThreads are handed out, each new
// thread without a free number sweeps. Until its number is taken back, an ended thread's heaps hold
// fewer than two runs each, and what others free to it can be taken by any thread (its own list
// too, once every slot is made: above). Where the system cannot say (POSIX systems other than
// Linux), an ended thread's number is taken back only by a later thread that the system gives the
// same pthread_t: past kMaxThreads threads, creations go through the shared heap, and each ended
// thread's own lists keep their fewer than two runs.
//
// Signal handlers. A call from a signal handler that interrupted its own thread inside the
// registry never waits for what that thread holds there: a create that finds the module's thread
// key being made, or its thread's own list being changed, goes through the shared heap; one that
// needs a lock its thread holds (the block lock, the shared heap's) returns 0.0. What can still
// wait for ever, when the handler interrupted on its thread:
//   - a store, update or remove of an object: a write of that same object (it waits for it);
//   - a create that allocates (the module's first: its thread key and fork handler; a thread's
//     first: its number, kept by the C library, and its heap; the first through the shared heap;
//     one per kBlockSlots slots made: a block): the C library's allocator or fork(), whose lock
//     the interrupted call holds.
// Every other create takes a slot from the lists and allocates nothing; a load never waits.
//
// Declare a registry at namespace scope. It is never destroyed (its destructor is trivial): when
// the module unloads or the process exits, its blocks are released and it names nothing from then
// on, so an export that a host calls later, from a static destructor of its own on the same
// thread, finds nothing.
//
// Precondition: no call may overlap the module's unload or the process's exit. On Linux (and
// every ELF system), exit() destroys static objects while other threads keep running: a call
// from one of them then may read freed memory. On Windows, ExitProcess ends every other thread
// before a DLL's static objects are destroyed, so exit is safe there; FreeLibrary is not.
//
// The registry's classes have hidden visibility (on ELF targets), so that a module built with
// plain flags keeps its own registries and its own releaser, and still unloads: a symbol of
// default visibility from the header would be shared with other modules, and a GNU "unique" one
// would keep the module loaded.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <numeric>
#include <thread>
#include <type_traits>

#if defined(_WIN32)
extern "C" __declspec(dllimport) unsigned long __stdcall GetCurrentThreadId(void);
extern "C" __declspec(dllimport) void* __stdcall OpenThread(unsigned long, int, unsigned long);
extern "C" __declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void*, unsigned long);
extern "C" __declspec(dllimport) int __stdcall CloseHandle(void*);
extern "C" __declspec(dllimport) unsigned long __stdcall TlsAlloc(void);
extern "C" __declspec(dllimport) void* __stdcall TlsGetValue(unsigned long);
extern "C" __declspec(dllimport) int __stdcall TlsSetValue(unsigned long, void*);
extern "C" __declspec(dllimport) int __stdcall TlsFree(unsigned long);
extern "C" __declspec(dllimport) unsigned long __stdcall GetLastError(void);
extern "C" __declspec(dllimport) void __stdcall SetLastError(unsigned long);
extern "C" __declspec(dllimport) void __stdcall FlushProcessWriteBuffers(void);
#else
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#endif

#if defined(__GNUC__) && !defined(_WIN32) && !defined(__CYGWIN__)
#define DBLKIT_REGISTRY_HIDDEN __attribute__((visibility("hidden")))
#else
#define DBLKIT_REGISTRY_HIDDEN
#endif
// Kept out of a call's common path (RARE), or out of the part of it before a compare-and-swap
// (APART): a locked instruction waits for every store before it, and saving registers for a call
// is such a store.
#if defined(__GNUC__)
#define DBLKIT_REGISTRY_RARE __attribute__((noinline, cold))
#define DBLKIT_REGISTRY_APART __attribute__((noinline))
#elif defined(_MSC_VER)
#define DBLKIT_REGISTRY_RARE __declspec(noinline)
#define DBLKIT_REGISTRY_APART __declspec(noinline)
#else
#define DBLKIT_REGISTRY_RARE
#define DBLKIT_REGISTRY_APART
#endif

// What every registry of a module shares: releasing them when the module's static objects are
// destroyed, and the numbers of the threads that create.
class DBLKIT_REGISTRY_HIDDEN GenerationRegistryBase {
protected:
    constexpr GenerationRegistryBase() = default;

    // Thread numbers a module hands out. A thread that finds none free (more than this many
    // threads at once hold one) creates through a shared heap, under a lock.
#if defined(DBLKIT_REGISTRY_MAX_THREADS)
    static constexpr std::uint32_t kMaxThreads = DBLKIT_REGISTRY_MAX_THREADS;  // a test build's: fewer
#else
    static constexpr std::uint32_t kMaxThreads = 4096;
#endif
    static constexpr std::uint32_t kNoNumber = kMaxThreads;

    // Called once per registry, from its first allocation (under its block lock). The releaser
    // was made when the module was loaded, and so is destroyed before anything that was made
    // earlier (a host's object made before the module was loaded, whose destructor may still call
    // an export).
    void enrol(void (*release)(GenerationRegistryBase&)) noexcept {
        release_ = release;
        Releaser& releaser = releaser_of_module();
        GenerationRegistryBase* first = releaser.first.load(std::memory_order_relaxed);
        do {
            next_ = first;
        } while (!releaser.first.compare_exchange_weak(first, this, std::memory_order_release,
                                                       std::memory_order_relaxed));
    }

    // This thread's number, or kNoNumber. Kept in a thread-specific slot of the C library (a POSIX
    // key, a Windows TLS index: not a C++ thread_local, whose storage glibc allocates on a
    // thread's first use in a loaded module and MinGW emulates with a destructor that could
    // outlive the DLL). Only creation (`assign`) takes a number, since that may allocate in the C
    // library and a delete allocates nothing; a thread that has none, or any thread while the
    // module has no key (none could be made, or the registries were released), gets kNoNumber.
    static std::uint32_t thread_number(bool assign) noexcept {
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

    // A test build's point where a signal may arrive (DBLKIT_REGISTRY_HOOK, defined only by a test
    // module, which raises its signal there): inside the key's making, a list change, the block
    // lock and the shared heap's lock, where a handler's call must not wait for its own thread.
    // Nothing in a real build.
    static void test_hook([[maybe_unused]] const char* point) noexcept {
#if defined(DBLKIT_REGISTRY_HOOK)
        DBLKIT_REGISTRY_HOOK(point);
#endif
    }

    // Takes a lock that holds its holder's thread id (acquire: what its last holder did, which
    // released it with a store of 0); false at once if this thread holds it already, as a call
    // from a signal handler that interrupted its own thread inside the lock does: waiting there
    // would never end. Relaxed on failure: the holder is only compared with this thread, whose
    // own store a load on this thread always sees (or a later one).
    static bool take_lock(std::atomic<std::uint64_t>& lock, const char* point) noexcept {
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
    static bool try_lock(std::atomic<std::uint64_t>& lock) noexcept {
        std::uint64_t free_lock = 0;
        return lock.compare_exchange_strong(free_lock, current_thread(), std::memory_order_acquire,
                                            std::memory_order_relaxed);
    }

    // Takes of lists of remote frees under way in this registry (see refill()). A forked child,
    // where the threads that took them are gone, starts with none.
    std::atomic<std::uint32_t> walks_{0};
    // The registry's two locks (take_lock()), here so that a forked child frees them: their holder
    // may be a thread that the child does not have, which would never let go.
    alignas(128) std::atomic<std::uint64_t> adding_{0};   // the block lock: its holder's thread id, 0 if free
    alignas(128) std::atomic<std::uint64_t> sharing_{0};  // the shared heap's lock, likewise

    // How many numbers were handed out: every heap's number is below it.
    static std::uint32_t numbers_used() noexcept {
        return std::min(threads_of_module().used.load(std::memory_order_relaxed), kMaxThreads);
    }

    // Whether the module's registries were released: nothing may be made from then on.
    static bool module_released() noexcept {
        return threads_of_module().state.load(std::memory_order_relaxed) == Threads::kReleased;
    }

    // A load's draw, the key of its slots' starts, from a clock and three addresses (where the
    // module, its first allocation and this thread's stack were placed), mixed so that any change
    // in them changes every bit. The allocation's address varies even where a DLL reloaded on the
    // same thread gets the same module and stack addresses.
    static std::uint32_t draw(const void* where, const void* first) noexcept {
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

    // Calls take() while no live thread holds number n, and keeps the number from every other
    // thread meanwhile: when its holder has ended. False, and take() not called, if its holder
    // lives, is being changed, or the number is free: a free number is taken by a plain store of
    // its new holder (take_number()), which no mark here would keep out.
    template <class F>
    DBLKIT_REGISTRY_RARE static bool with_ended_number(std::uint32_t n, F take) noexcept {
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

    // A full memory barrier on every running thread of the process, each at some point of its own
    // (Linux membarrier, Windows FlushProcessWriteBuffers), so that a thread's plain store, then
    // load, need only a compiler fence between them to pair with another's store, barrier, load.
    // False where the system has none.
    DBLKIT_REGISTRY_RARE static bool barrier_everywhere() noexcept {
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

private:
    // The module's key for each thread's number (made at the first creation in any of its
    // registries, deleted by the releaser), and who holds each number. Constant-initialised and
    // trivially destructible, so it is usable at any time.
    struct Threads {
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
    static Threads& threads_of_module() noexcept {
        static Threads threads;  // one per module, like the releaser; no guard: constant-initialised
        return threads;
    }
    // Whether the module's key is made, making it at the module's first creation. A creation that
    // finds it being made goes through the shared heap rather than wait: it may come from a
    // signal handler that interrupted the making on its own thread.
    DBLKIT_REGISTRY_RARE static bool key_made() noexcept {
        Threads& threads = threads_of_module();
        if (threads.state.load(std::memory_order_relaxed) == Threads::kNone) make_thread_key();
        return threads.state.load(std::memory_order_acquire) == Threads::kMade;
    }
    static void make_thread_key() noexcept {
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
    static std::uint64_t current_thread() noexcept {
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
    static bool ended(std::uint64_t id) noexcept {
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
    DBLKIT_REGISTRY_RARE static std::uint32_t number_for_this_thread() noexcept {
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
    DBLKIT_REGISTRY_RARE static void sweep(std::uint64_t me) noexcept {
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
    static void push_free(std::uint32_t n) noexcept {
        Threads& threads = threads_of_module();
        std::uint64_t head = threads.free_top.load(std::memory_order_relaxed);
        do {
            // Relaxed: the link is read only by a pop whose exchange saw this push's head (the
            // count of changes rejects any other), and reading the number's holder needs nothing.
            threads.next_free[n].store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
        } while (!threads.free_top.compare_exchange_weak(head, ((head >> 32) + 1) << 32 | (n + 1), std::memory_order_release,
                                                     std::memory_order_relaxed));
    }
    static bool pop_free(std::uint32_t& n) noexcept {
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
    static bool new_number(std::uint32_t& n, std::uint32_t limit) noexcept {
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
    static std::uint32_t take_number() noexcept {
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
    static void after_fork() noexcept {
        Threads& threads = threads_of_module();
        if (threads.state.load(std::memory_order_relaxed) != Threads::kMade) return;
        const auto value = reinterpret_cast<std::uintptr_t>(pthread_getspecific(threads.key));
        if (value != 0 && value - 1 < kMaxThreads) threads.holders[value - 1].store(current_thread(), std::memory_order_relaxed);
        // What those threads were moving is lost to the child (it stays made): no creation waits for it.
        for (GenerationRegistryBase* r = releaser_of_module().first.load(std::memory_order_acquire); r != nullptr; r = r->next_) {
            r->walks_.store(0, std::memory_order_relaxed);
            r->adding_.store(0, std::memory_order_relaxed);
            r->sharing_.store(0, std::memory_order_relaxed);
        }
    }
#endif

    struct Releaser {
        std::atomic<GenerationRegistryBase*> first{nullptr};
        ~Releaser() {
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
    };
    // One per module (the class is hidden: see the top), made as the module is loaded. Not a
    // function's static: its guard would start the C++ runtime's thread support, which on Windows
    // (statically linked into the DLL) takes a TLS index that no unload gives back.
    static Releaser releaser_;
    static Releaser& releaser_of_module() noexcept { return releaser_; }

    void (*release_)(GenerationRegistryBase&) = nullptr;  // written before the enrolling release
    GenerationRegistryBase* next_ = nullptr;
};

inline GenerationRegistryBase::Releaser GenerationRegistryBase::releaser_;

template <class T>
class DBLKIT_REGISTRY_HIDDEN GenerationRegistry : GenerationRegistryBase {
    static_assert(std::is_trivially_copyable_v<T>, "GenerationRegistry<T>: T must be trivially copyable");
    static_assert(sizeof(T) % sizeof(std::uint32_t) == 0, "GenerationRegistry<T>: sizeof(T) must be a multiple of 4");

    // The copies are kept as words that every target reads and writes whole, without a lock.
    using Word = std::conditional_t<sizeof(T) % 8 == 0 && std::atomic_ref<std::uint64_t>::is_always_lock_free,
                                    std::uint64_t, std::uint32_t>;
    static_assert(std::atomic_ref<Word>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free,
                  "GenerationRegistry needs lock-free 64-bit atomics");
    static constexpr std::size_t kWords = sizeof(T) / sizeof(Word);

public:
    static constexpr unsigned kSlotBits = 24, kGenerationBits = 22, kBlockBits = 12;
    static constexpr std::uint32_t kMaxSlots = std::uint32_t{1} << kSlotBits;
    static constexpr std::uint32_t kMaxGeneration = (std::uint32_t{1} << kGenerationBits) - 1;
    // Generations below 2^8 are never issued, so every handle is at or above 2^32: a handle cut
    // to a 32-bit integer names nothing.
    static constexpr std::uint32_t kMinGeneration = std::uint32_t{1} << 8;
    static constexpr std::uint32_t kGenerations = kMaxGeneration - kMinGeneration + 1;  // 4,194,048

    constexpr GenerationRegistry() = default;
    GenerationRegistry(const GenerationRegistry&) = delete;
    GenerationRegistry& operator=(const GenerationRegistry&) = delete;

    // A new object, value-initialised, and its handle; 0.0 (and nothing changed) when memory
    // runs out, every slot is taken (but for what the top says a creation may miss), the registry
    // was released, or a signal handler's call needs a lock that its interrupted thread holds (see
    // the top).
    double create() noexcept {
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

    // Ends the life of the object a handle names; false if it names none. If a writer of that
    // object is under way, it waits for that write to be published (see write()).
    bool remove(double handle) noexcept {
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

    // Copies the object a handle names into `out`; false (and `out` untouched) if it names none.
    // Lock-free: it tries again only when a write to this object completed (or the object died)
    // while it read, and a writer that stops half-way does not hold it up.
    bool load(double handle, T& out) noexcept {
        Place place{};
        if (!locate(handle, place)) return false;
        const Slot* slot = &place.slot();
        Word words[kWords];
        for ([[maybe_unused]] unsigned tries = 1;; ++tries) {
            // Acquire: the copy that this state names, filled (put()) before the release store of
            // this state that it pairs with: publish()'s by the writer, or create()'s. Relaxed, the
            // words below could be read from before that fill, under a state that passes both
            // checks: an older write's values, or words of two writes. No stress test sees that
            // where the tests run: x86 (and qemu, which keeps x86's ordering) keeps loads in order,
            // an ARM core keeps them in order through the copy's address, which depends on this
            // state (a compiler need not keep that dependency), and ThreadSanitizer does not report
            // atomics read out of order. A test build's plain word shows it (read_mark()).
            const std::uint64_t state = slot->state.load(std::memory_order_acquire);
            if (!names(state, place)) return false;
            read_mark(place, state);
            // Acquire: if a word read here came from a store made after `state` (a writer's, a
            // creator's or a free list's, each after its own change of the state: see put()),
            // that change is seen by the load below, which cannot move before these loads.
            // Relaxed, a read could return a free list's link or a later write's half as values.
            const Word* copy = slot->copies[copy_of(state)];
            for (std::size_t i = 0; i < kWords; ++i) words[i] = word(copy[i]).load(std::memory_order_acquire);
            const std::uint64_t again = slot->state.load(std::memory_order_relaxed);
            if (((again ^ state) & ~kWriting) == 0) {  // same object, no write completed
#if defined(DBLKIT_REGISTRY_READ_TRIES)
                DBLKIT_REGISTRY_READ_TRIES(tries);  // a benchmark's count of a read's tries
#endif
                break;
            }
        }
        std::memcpy(&out, words, sizeof out);
        return true;
    }

    // Replaces the object a handle names with `value`; false if it names none. A second writer of
    // the same object (or a delete of it) waits for the first to publish.
    bool store(double handle, const T& value) noexcept {
        // The value by copy: a small one then goes to the slow path by value (see write()).
        return write<false>(handle, [value](T& object) noexcept { object = value; });
    }

    // Applies f(T&) to the object a handle names, with no other write to it in between, and
    // publishes the result whole; false (f not applied) if it names none. f must not throw, and
    // should be short: it runs while the object is claimed, so other writers and deletes of it
    // wait. f must not store, update or remove through the same handle: that call would wait
    // for f itself, for ever.
    template <class F>
    bool update(double handle, F f) noexcept {
        static_assert(std::is_nothrow_invocable_v<F&, T&>, "GenerationRegistry::update: f(T&) must be noexcept");
        return write<true>(handle, f);
    }

private:
    static constexpr std::uint32_t kBlockSlots = std::uint32_t{1} << kBlockBits;
    // The slots that may be made: all of them, but in a test build that sets fewer
    // (DBLKIT_REGISTRY_TEST_SLOT_BITS, defined only by a test module), so that a test reaches
    // the end of them cheaply. Handles keep their layout either way.
#if defined(DBLKIT_REGISTRY_TEST_SLOT_BITS)
    static_assert(DBLKIT_REGISTRY_TEST_SLOT_BITS >= kBlockBits && DBLKIT_REGISTRY_TEST_SLOT_BITS <= kSlotBits);
    static constexpr std::uint32_t kSlotsMade = std::uint32_t{1} << DBLKIT_REGISTRY_TEST_SLOT_BITS;
#else
    static constexpr std::uint32_t kSlotsMade = kMaxSlots;
#endif

    // A slot's state, one atomic word:
    //
    //   | bits  | content                                                      |
    //   |-------|--------------------------------------------------------------|
    //   | 0     | live                                                         |
    //   | 1     | writing: a writer holds the slot                             |
    //   | 2-23  | generation of the object, 0 while the slot was never used    |
    //   | 24-63 | writes published; the lowest of these bits picks the copy    |
    //
    // The value is kept in two copies beside the state, on the same cache line or the next:
    // readers read the current one, a writer fills the other and publishes it by bumping the
    // count. A free slot's first word of copy 0 links the list it is on (the next slot + 1, 0 at
    // the end), and the first word of copy 1, for the top slot of a batch in the depot, the next
    // batch.
    static constexpr std::uint64_t kLive = 1, kWriting = 2;
    static constexpr unsigned kGenerationShift = 2, kCountShift = 24;
    static constexpr std::uint64_t kGenerationMask = std::uint64_t{kMaxGeneration} << kGenerationShift;
    static constexpr std::uint64_t kOneWrite = std::uint64_t{1} << kCountShift;

    struct Slot {
        std::atomic<std::uint64_t> state{0};  // zero when its block is made: never used
        Word copies[2][kWords];               // reached only through std::atomic_ref
    };
    static_assert(alignof(Slot) >= std::atomic_ref<Word>::required_alignment);

    // Never-used slots a thread takes at a time, the most a thread's own list keeps (twice this,
    // less one) and the size of a batch: the slots of a whole number of 4 KiB pages, at least 64,
    // at most 512 (512 for pairgen's 40-byte slots: 20 KiB). Fresh runs start a page, so that the
    // hardware's prefetchers, which stop at a page's end, do not pull one thread's slots into
    // another's cache while it writes them (with runs of 64, two threads each writing their own
    // 1000 pairs ran 3x slower than one).
    static constexpr std::uint32_t kRun =
        std::max<std::uint32_t>(64, static_cast<std::uint32_t>(4096 / std::gcd(sizeof(Slot), std::size_t{4096})));
    static_assert(kBlockSlots % kRun == 0, "a run lies in one block");

    struct Block {
        Slot slots[kBlockSlots];
        // The thread number (or kNoNumber: the shared heap) whose heap each run of slots was
        // taken into when never used: deletes of its slots on other threads go back there.
        std::atomic<std::uint16_t> runs[kBlockSlots / kRun] = {};
#if defined(DBLKIT_REGISTRY_SHADOW)
        std::uint32_t shadow[kBlockSlots] = {};  // see touch_shadow()
#endif
#if defined(DBLKIT_REGISTRY_READ_SHADOW)
        std::uint32_t copy_shadow[kBlockSlots][2] = {};  // see mark_copy()
#endif
    };
    static constexpr std::size_t kBlockAlignment = 4096;  // runs start a page

    // A heap: one thread number's free slots in this registry.
    //
    // `top` and `count` are its own list, which only the thread holding the number reads and
    // writes, with plain loads and stores (atomics, since readers with stale handles read the
    // links, and the number's next holder reads the list as the last one left it). `busy` is set
    // while that thread is inside the list: a call from a signal handler that interrupted it, or
    // a forked child's copy of a list that was being changed, uses the shared heap instead.
    // `remote` is where deletes on other threads land (top + 1 in bits 0-24, count from bit 32),
    // pushed with a compare-and-swap and taken whole with an exchange, by its thread or any other
    // that runs dry: so no pop ever reads a link that may change under it.
    struct alignas(128) Heap {
        std::atomic<std::uint32_t> top{0};  // slot + 1; 0: empty
        std::atomic<std::uint32_t> count{0};
        std::atomic<std::uint32_t> busy{0};
        std::atomic<std::uint32_t> taking{0};  // another thread is taking the own list (take_owned())
        alignas(64) std::atomic<std::uint64_t> remote{0};
    };
    static constexpr unsigned kTopBits = kSlotBits + 1;
    static constexpr std::uint64_t kTopMask = (std::uint64_t{1} << kTopBits) - 1;
    static constexpr unsigned kRemoteCountShift = 32;

    // The depot's head, one word: the top batch's first slot + 1 and a count of changes, so that
    // a pop whose top was taken and put back meanwhile fails (the batch under it may be in use):
    //
    //   | bits  | content                                   |
    //   |-------|-------------------------------------------|
    //   | 0-24  | the top slot + 1 (0: empty), up to 2^24   |
    //   | 25-63 | a count of changes (wraps after 2^39)     |
    static constexpr std::uint64_t kOneChange = std::uint64_t{1} << kTopBits;
    static std::uint64_t changed(std::uint64_t head, std::uint32_t top) { return ((head & ~kTopMask) + kOneChange) | top; }

    static std::uint32_t generation(std::uint64_t state) {
        return static_cast<std::uint32_t>((state & kGenerationMask) >> kGenerationShift);
    }
    static unsigned copy_of(std::uint64_t state) { return static_cast<unsigned>(state >> kCountShift) & 1; }
    static std::uint32_t following(std::uint32_t g) { return g == kMaxGeneration ? kMinGeneration : g + 1; }

    // The generation of a slot's first object: a hash of its index keyed by the load's draw. So
    // slots start at unrelated generations, and a damaged handle that lands on another slot names
    // its object only if that slot's generation happens to be the handle's (1 in kGenerations),
    // with nothing stored per slot. Relaxed: the draw was stored before the first block or heap
    // was published (release), which whoever holds a slot acquired.
    std::uint32_t start_of(std::uint32_t index) const noexcept {
        std::uint64_t x = std::uint64_t{draw_.load(std::memory_order_relaxed)} << 32 | index;  // one-to-one
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9u;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebu;
        x ^= x >> 31;
        return kMinGeneration + static_cast<std::uint32_t>(((x >> 32) * kGenerations) >> 32);
    }
    static std::atomic_ref<Word> word(const Word& w) { return std::atomic_ref<Word>(const_cast<Word&>(w)); }

    static double handle_of(std::uint32_t generation, std::uint32_t index) {
        // Exact: a whole number below 2^53 converts to itself under any flags.
        return static_cast<double>(static_cast<std::int64_t>(std::uint64_t{generation} << kSlotBits | index));
    }

    // Where a handle points: its block and slot, and the bits of kLive and the generation that
    // the state of the object it names has.
    struct Place {
        Block* block;
        std::uint32_t index;
        std::uint64_t live;
        Slot& slot() const { return block->slots[index & (kBlockSlots - 1)]; }
    };

    // Whether `state` is the live object a handle names.
    static bool names(std::uint64_t state, const Place& place) { return (state & (kLive | kGenerationMask)) == place.live; }

    // Where a handle points; false if it cannot name an object (not a whole number in
    // [2^24, 2^46) exactly, or its block was never made). Adding 2^52 puts a whole number below
    // 2^52 into the low bits of the sum exactly, under any flags; the handle passes only if its
    // bit pattern is that of the whole number so read, compared as integers (the conversion is
    // exact below 2^53 under any flags), so no floating-point comparison decides: a fraction, a
    // negative, -0.0, a NaN or an infinity fails. That check depends on the handle alone, so it
    // runs beside the loads of the block and the state.
    bool locate(double handle, Place& place) noexcept {
        const double shifted = handle + 0x1p52;
        const std::uint64_t value = std::bit_cast<std::uint64_t>(shifted) & ((std::uint64_t{1} << 52) - 1);
        if (value >> (kSlotBits + kGenerationBits) != 0 ||
            std::bit_cast<std::uint64_t>(static_cast<double>(static_cast<std::int64_t>(value))) !=
                std::bit_cast<std::uint64_t>(handle)) {
            return false;
        }
        place.index = static_cast<std::uint32_t>(value) & (kMaxSlots - 1);
        place.live = (value >> kSlotBits) << kGenerationShift | kLive;  // generation 0 is never live
        // Acquire: the block's zeroed states, made before it was published (add_block()). Relaxed,
        // a made-up handle into a block just made could read the memory's earlier bytes as a
        // live state.
        place.block = blocks_[place.index >> kBlockBits].load(std::memory_order_acquire);
        return place.block != nullptr;
    }
    // A slot handed out, or on a list: its block was made before it (acquire, as above).
    Slot& slot_at(std::uint32_t index) noexcept {
        return blocks_[index >> kBlockBits].load(std::memory_order_acquire)->slots[index & (kBlockSlots - 1)];
    }
    std::atomic_ref<Word> link(std::uint32_t index) noexcept { return link(slot_at(index)); }
    static std::atomic_ref<Word> link(Slot& slot) noexcept { return word(slot.copies[0][0]); }
    std::atomic_ref<Word> next_batch(std::uint32_t index) noexcept { return word(slot_at(index).copies[1][0]); }
    static std::uint32_t linked(std::atomic_ref<Word> w) { return static_cast<std::uint32_t>(w.load(std::memory_order_relaxed)); }

    // A test build's check of the hand-over of a slot (DBLKIT_REGISTRY_SHADOW, defined only by a
    // test module): a plain word per slot that whoever owns the slot writes (a creator, a writer
    // holding the claim, a deleter), so that ThreadSanitizer reports a race if an ordering that
    // passes the slot from one owner to the next is too weak. Nothing in a real build.
    void touch_shadow([[maybe_unused]] std::uint32_t index) noexcept {
#if defined(DBLKIT_REGISTRY_SHADOW)
        blocks_[index >> kBlockBits].load(std::memory_order_relaxed)->shadow[index & (kBlockSlots - 1)] = index;
#endif
    }
    // A test build's check of the read path (DBLKIT_REGISTRY_READ_SHADOW, defined only by a test
    // module whose test never reads an object while it is written): a plain word per copy, which
    // whoever fills the copy writes before publishing it and a reader reads right after loading
    // the state that names it, so that ThreadSanitizer reports a race if that load does not
    // acquire the publish. Nothing in a real build.
    void mark_copy([[maybe_unused]] std::uint32_t index, [[maybe_unused]] std::uint64_t state) noexcept {
#if defined(DBLKIT_REGISTRY_READ_SHADOW)
        blocks_[index >> kBlockBits].load(std::memory_order_relaxed)->copy_shadow[index & (kBlockSlots - 1)][copy_of(state)] = index;
#endif
    }
    static void read_mark([[maybe_unused]] const Place& place, [[maybe_unused]] std::uint64_t state) noexcept {
#if defined(DBLKIT_REGISTRY_READ_SHADOW)
        [[maybe_unused]] volatile std::uint32_t mark = place.block->copy_shadow[place.index & (kBlockSlots - 1)][copy_of(state)];
#endif
    }
    // A test build's pause before the walk of a long list into batches (keep()), so that other
    // threads run dry while it holds the list, and make many objects meanwhile if they may.
    static void pause_in_walk() noexcept {
#if defined(DBLKIT_REGISTRY_SHADOW) && defined(__SANITIZE_THREAD__)
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // its threads run some ten times slower
#elif defined(DBLKIT_REGISTRY_SHADOW)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
#endif
    }
    // A test build's pause in the depot's pop, between reading the next batch and the exchange,
    // so that a stress test reaches the moment where only the head's count of changes tells a
    // batch taken and put back meanwhile.
    static void pause_in_pop() noexcept {
#if defined(DBLKIT_REGISTRY_SHADOW)
        std::this_thread::sleep_for(std::chrono::microseconds(20));  // once a batch: cheap
#endif
    }

    // A test build's checks of the shared heap's lock: a pause in each pop from that heap (always
    // under the lock) between reading the top and moving it, so that without the lock two threads
    // take the same slot; and a plain word written last before each unlock (after every release
    // store of the turn, which would order it otherwise), so that ThreadSanitizer reports a race
    // if the lock does not order one holder's turn before the next one's.
    void pause_in_shared_pop([[maybe_unused]] Heap& heap) noexcept {
#if defined(DBLKIT_REGISTRY_SHADOW)
        if (&heap != heaps_[kNoNumber].load(std::memory_order_relaxed)) return;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
#endif
    }
    void touch_shared_shadow() noexcept {
#if defined(DBLKIT_REGISTRY_SHADOW)
        ++shared_shadow_;
#endif
    }

    // A test build's pause in a pop from a thread's own list, and in another thread's taking of
    // it, once every slot is made (DBLKIT_REGISTRY_TEST_SLOT_BITS), so that a stress test reaches
    // the moments where only `busy` and `taking` keep the two apart.
    void pause_in_list() noexcept {
#if defined(DBLKIT_REGISTRY_TEST_SLOT_BITS)
        if (fresh_.load(std::memory_order_relaxed) < kSlotsMade) return;
        // A spin, not a sleep: a sleep's wake-up can take a millisecond on a busy machine.
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < end) {}
#endif
    }

    // Stores a value into a copy. Release, here and for every link: a reader that reads one of
    // these words sees the change of the state made before it (the claim, the death before a
    // list's link or a new object), so it retries (see load()).
    static void put(Word* copy, const T& value) noexcept {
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
    static bool first_claim(std::atomic<std::uint64_t>& word, std::uint64_t live, std::uint64_t bit,
                            std::uint64_t& state) noexcept {
        state = word.load(std::memory_order_relaxed);
        // Acquire: the claim's (below).
        return (state & (kLive | kGenerationMask | kWriting)) == live &&
               word.compare_exchange_strong(state, state ^ bit, std::memory_order_acquire, std::memory_order_relaxed);
    }
    DBLKIT_REGISTRY_RARE static std::uint64_t claim_after(std::atomic<std::uint64_t>& word, std::uint64_t live,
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
    template <bool kReads, class F>
    bool write(double handle, F&& f) noexcept {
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
    // How write() hands f to its slow path: by value where that is a copy of a few bytes in
    // registers, so that f needs no address and the common path stores nothing before its
    // compare-and-swap; else by reference (no copy that might throw, no over-aligned argument).
    template <class F>
    using SlowPathArgument = std::conditional_t<std::is_trivially_copyable_v<F> && std::is_nothrow_copy_constructible_v<F> &&
                                                    sizeof(F) <= 16 && alignof(F) <= alignof(std::max_align_t),
                                                F, F&>;
    // The same, after the first attempt found a write under way or lost a race.
    template <bool kReads, class F>
    DBLKIT_REGISTRY_RARE bool write_after(Slot& slot, std::uint32_t index, std::uint64_t live,
                                                 std::uint64_t state, F f) noexcept {
        state = claim_after(slot.state, live, kWriting, state);
        if (state == 0) return false;
        publish<kReads>(slot, index, state, f);
        return true;
    }
    // Fills the copy that is not current and publishes it, with the slot claimed (`state`).
    template <bool kReads, class F>
    void publish(Slot& slot_ref, std::uint32_t index, std::uint64_t state, F& f) noexcept {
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

    // A free slot for a creation. Each list hands on the dead state and links of its slots: the
    // thread's own list by program order (or, for a number's next holder, its top's release and
    // acquire), the remote lists by their push's release and take's acquire, the depot likewise,
    // fresh slots by the block's publication.
    Slot* take_slot(std::uint32_t& index) noexcept {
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
    Slot* found(std::uint32_t taken, std::uint32_t& index) noexcept {
        if (taken == 0) return nullptr;
        index = taken - 1;
        return &slot_at(index);
    }

    // A thread's first creation in this registry, which makes its heap; or a creation on a
    // thread with no number, or from a signal handler that interrupted its thread inside its
    // heap: through the shared heap.
    DBLKIT_REGISTRY_RARE std::uint32_t take_slot_otherwise(std::uint32_t me) noexcept {
        std::uint32_t index = 0;
        if (me != kNoNumber && heaps_[me].load(std::memory_order_relaxed) == nullptr && heap_of(me) != nullptr) {
            return take_slot(index) != nullptr ? index + 1 : 0;
        }
        Heap* shared = heap_of(kNoNumber);
        if (shared == nullptr) return 0;
        // Acquire, with the release below: the shared heap's own list passes from thread to
        // thread. A call from a signal handler that interrupted this thread here gets no slot.
        if (!take_lock(sharing_, "shared lock")) return 0;
        // No wait for takes under way while the shared lock is held: a signal handler on the thread
        // of such a take may be waiting for this lock, and the take would never end (a thread with
        // a number comes here from such a handler itself).
        std::uint32_t taken = pop(*shared, index) != nullptr ? index + 1 : refill(*shared, kNoNumber, false);
        touch_shared_shadow();
        sharing_.store(0, std::memory_order_release);
        return taken;
    }

    // Enters a heap's own list on its thread; false (and not entered) while another thread takes
    // the list. `busy` needs no ordering with other threads: its own thread (a signal handler on
    // it) reads it, and a taker only after a barrier on every thread (take_owned()), so keeping
    // the compiler from moving the list's accesses across it suffices.
    static bool enter(Heap& heap) noexcept {
        heap.busy.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        // Acquire: the emptied list, which the taker released with this flag's clearing. Relaxed,
        // this thread could read its own older top.
        if (heap.taking.load(std::memory_order_acquire) == 0) [[likely]] return true;
        leave(heap);
        return false;
    }
    static void leave(Heap& heap) noexcept {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        heap.busy.store(0, std::memory_order_relaxed);
    }

    // Takes the top slot of a heap's own list.
    Slot* pop(Heap& heap, std::uint32_t& index) noexcept {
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
    void push(Heap& heap, std::uint32_t index, Slot& slot) noexcept {
        const std::uint32_t top = heap.top.load(std::memory_order_acquire);
        link(slot).store(top, std::memory_order_release);
        const std::uint32_t count = heap.count.load(std::memory_order_relaxed) + 1;
        heap.count.store(count, std::memory_order_relaxed);
        if (count == 2 * kRun) [[unlikely]] spill(heap, index);
        heap.top.store(index + 1, std::memory_order_release);
    }

    // Moves the older half of a heap's full own list (`top` on top) to the depot, as a batch.
    DBLKIT_REGISTRY_RARE void spill(Heap& heap, std::uint32_t top) noexcept {
        const std::uint32_t last_kept = walk(top, kRun - 1);
        const std::uint32_t batch = linked(link(last_kept));
        link(last_kept).store(0, std::memory_order_release);
        heap.count.store(kRun, std::memory_order_relaxed);
        depot_push(batch - 1);
    }

    // The slot `steps` links below `index` on a list this thread holds.
    std::uint32_t walk(std::uint32_t index, std::uint32_t steps) noexcept {
        for (; steps > 0; --steps) index = linked(link(index)) - 1;
        return index;
    }

    // Makes a chain of n free slots (first: the top slot + 1) an empty heap's own list: up to
    // 2 runs less one as it is, a longer one cut into batches for the depot but for a run and
    // what is left over.
    void keep(Heap& heap, std::uint32_t first, std::uint32_t n) noexcept {
        if (n >= 2 * kRun) {
            pause_in_walk();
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
    // So a thread that finds nothing while such a take was under way waits for its batches
    // rather than add a block; unless it may be that taker itself, interrupted by a signal
    // handler (`may_wait` false).
    // The slot taken: its index + 1, 0 if none.
    DBLKIT_REGISTRY_RARE std::uint32_t refill(Heap& heap, std::uint32_t me, bool may_wait) noexcept {
        std::uint32_t index = 0;
        for (;;) {
            // Acquire: the batches of every take counted out before (take_remote()'s release), for
            // the looks below. Read before them: a take that ends later leaves its batches there.
            const std::uint32_t walks = may_wait ? walks_.load(std::memory_order_acquire) : 0;
            if (take_remote(heap, heap, index) || take_batch(heap, index) || take_fresh(heap, me, false, index) ||
                steal(heap, index)) {
                return index + 1;
            }
            if (walks == 0) break;
            std::this_thread::yield();
        }
        return take_fresh(heap, me, true, index) || take_owned(heap, index) ? index + 1 : 0;
    }

    // Takes every slot freed to `from`: the top one returned, the rest kept in `into`.
    bool take_remote(Heap& into, Heap& from, std::uint32_t& index) noexcept {
        if (from.remote.load(std::memory_order_relaxed) == 0) return false;  // a glance: no exchange for nothing
        // Counted from before the list leaves `from` until all of it is in `into` or the depot, so
        // that no thread adds a block meanwhile (refill()).
        walks_.fetch_add(1, std::memory_order_relaxed);
        // Acquire: the links and dead states of every slot on the list, which each push released
        // (each push's compare-and-swap continues the release sequence of those before).
        // Relaxed, the walk of the chain could read links not yet written: a corrupt list.
        const std::uint64_t taken = from.remote.exchange(0, std::memory_order_acquire);
        if (taken != 0) {
            index = static_cast<std::uint32_t>(taken & kTopMask) - 1;
            keep(into, linked(link(index)), static_cast<std::uint32_t>(taken >> kRemoteCountShift) - 1);
        }
        // Release: the batches pushed, for a thread that reads no take under way (refill()).
        walks_.fetch_sub(1, std::memory_order_release);
        return taken != 0;
    }

    // Pushes a slot onto another heap's list of remote frees.
    DBLKIT_REGISTRY_RARE void push_remote(Heap& heap, std::uint32_t index, Slot& slot) noexcept {
        std::uint64_t head = heap.remote.load(std::memory_order_relaxed);
        do {
            link(slot).store(static_cast<Word>(head & kTopMask), std::memory_order_release);
            // Release: the link and the dead state, for whoever takes the list (take_remote()).
        } while (!heap.remote.compare_exchange_weak(
            head, ((head >> kRemoteCountShift) + 1) << kRemoteCountShift | (index + 1), std::memory_order_release,
            std::memory_order_relaxed));
    }

    void depot_push(std::uint32_t batch) noexcept {
        std::uint64_t head = depot_.load(std::memory_order_relaxed);
        do {
            next_batch(batch).store(static_cast<Word>(head & kTopMask), std::memory_order_release);
            // Release: the batch's links and dead states, for whoever pops it (take_batch()).
        } while (!depot_.compare_exchange_weak(head, changed(head, batch + 1), std::memory_order_release,
                                               std::memory_order_relaxed));
    }

    // Takes a batch from the depot: its top slot returned, the rest kept in the heap.
    bool take_batch(Heap& heap, std::uint32_t& index) noexcept {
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
    bool take_fresh(Heap& heap, std::uint32_t me, bool add, std::uint32_t& index) noexcept {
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
    bool steal(Heap& mine, std::uint32_t& index) noexcept {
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

    // When nothing else is left: the own list of another heap, which its thread alone touches
    // otherwise. Each heap whose own list holds slots (as it was looked at), the first that gives
    // some: an ended thread's, with its number held (with_ended_number()); the shared heap's,
    // under its lock if that is free; a live thread's, when it is not inside the list. For that,
    // the taker raises the heap's `taking`, makes a barrier on every thread, then reads `busy`:
    // the owner stores `busy`, then loads `taking` (enter()), with only a compiler fence between,
    // so the barrier falls on its thread either before that store (its load then sees `taking`
    // and it keeps out) or after it (the taker then sees `busy` and keeps out). Where the system
    // has no such barrier, live threads' lists are passed over.
    DBLKIT_REGISTRY_RARE bool take_owned(Heap& mine, std::uint32_t& index) noexcept {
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
    bool take_list(Heap& into, Heap& from, std::uint32_t& index) noexcept {
        if (from.busy.load(std::memory_order_relaxed) != 0) return false;  // its thread ended inside it
        // Acquire: the list as its owner left it, published by its last release store of top.
        const std::uint32_t top = from.top.load(std::memory_order_acquire);
        if (top == 0) return false;
        pause_in_list();
        const std::uint32_t count = from.count.load(std::memory_order_relaxed);
        from.count.store(0, std::memory_order_relaxed);
        from.top.store(0, std::memory_order_release);  // for the number's next holder (see pop())
        index = top - 1;
        keep(into, linked(link(index)), count - 1);
        return true;
    }

    // remove(), after the first attempt found a write under way (it lands first) or lost a race.
    DBLKIT_REGISTRY_RARE bool remove_after(Block* block, std::uint32_t index, std::uint64_t live,
                                           std::uint64_t state) noexcept {
        state = claim_after(block->slots[index & (kBlockSlots - 1)].state, live, kLive, state);
        if (state == 0) return false;
        free_slot(block, index, state & ~kLive);
        return true;
    }

    // Puts a dead slot back: on this thread's own list if its run was taken into this thread's
    // heap, else on that heap's list of remote frees. Or retires it, when its next generation
    // would be the one it started at: no handle of this load then comes back.
    DBLKIT_REGISTRY_APART void free_slot(Block* block, std::uint32_t index, std::uint64_t dead) noexcept {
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

    // The heap of thread number n (kNoNumber: the shared one), made at its first use; null if
    // memory runs out or the registry was released.
    Heap* heap_of(std::uint32_t n) noexcept {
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
    Block* add_block(std::uint32_t b) noexcept {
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

    // The block lock, taken to make a block (once per 4096 slots) or a heap (once per thread
    // number). Acquire and release: what the last holder made and enrolled. False (nothing made)
    // for a signal handler's call that interrupted its own thread holding it.
    bool lock() noexcept { return take_lock(adding_, "block lock"); }
    void unlock() noexcept { adding_.store(0, std::memory_order_release); }

    bool may_allocate() const noexcept { return !released_.load(std::memory_order_relaxed) && !module_released(); }

    // At the registry's first allocation (under the block lock): its start, and its releaser.
    void enrol_once(const void* first) noexcept {
        if (enrolled_) return;
        enrolled_ = true;
        draw_.store(draw(this, first), std::memory_order_relaxed);
        enrol(&release);
    }

    // Leaves the registry naming nothing, then frees its blocks and heaps; create() makes nothing
    // after. Runs as the module's static objects are destroyed, when no other thread may be inside.
    static void release(GenerationRegistryBase& base) {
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

    // Written rarely and read on every call (blocks_, heaps_, draw_) apart from what changes
    // every batch (depot_), every run (fresh_, steal_from_) and under the locks, each on lines of
    // their own.
    std::atomic<Block*> blocks_[kMaxSlots / kBlockSlots] = {};
    std::atomic<Heap*> heaps_[kMaxThreads + 1] = {};  // by thread number; the shared heap last
    std::atomic<std::uint32_t> draw_{0};              // the key of each slot's first generation
    std::atomic<bool> released_{false};
    bool enrolled_ = false;                               // under the block lock
    alignas(128) std::atomic<std::uint64_t> depot_{0};    // batches of free slots
    alignas(128) std::atomic<std::uint32_t> fresh_{0};    // slots handed out so far, in runs
    std::atomic<std::uint32_t> steal_from_{0};
#if defined(DBLKIT_REGISTRY_SHADOW)
    std::uint64_t shared_shadow_ = 0;  // see touch_shared_shadow()
#endif
};
