// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// A registry of objects named by generation handles: a handle stays valid until its object is
// deleted, and never names a later object, however long the host runs. Every member may be called
// from any thread at any time; reads take no lock and never wait. pairgen keeps its pairs in one;
// a module of another type can use it the same way.
//
// A handle is an exact whole-number double (its value, not its bit pattern):
//
//   | bits of the value | content                               |
//   |-------------------|---------------------------------------|
//   | 0 .. 23           | slot index, 0 .. 2^24 - 1             |
//   | 24 .. 45          | generation, 1 .. 2^22 - 1             |
//
// so every handle lies in [2^24, 2^46): never 0.0, and below 10^14, so 14 significant decimal
// digits give it back. Each load of the module draws the generation that slots start at; a slot's
// generation steps by one (from 2^22 - 1 to 1) each time it is reused, and a slot whose generation
// would come back round to the start is retired for good rather than wrapped. So a handle never
// names a later object of the same load, and one from an earlier load names an object of this one
// only if its generation happens to be the one that object's slot has now (1 in 4,194,303 for a
// start drawn at random). A handle is checked by comparing its bit pattern with the live handle's,
// as integers, so the check holds under any floating-point flags (-ffast-math, x87 arithmetic).
//
// Objects are copied in and out (load, store, update); T must be trivially copyable, its size a
// multiple of 4 bytes; any alignment (the copies are kept as words and copied to the caller's T).
//
// T's bytes are copied as they are: padding bytes in T are copied too (with whatever they hold),
// so give T no padding if its bytes are compared or hashed.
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
#include <optional>
#include <thread>
#include <type_traits>

#if defined(_WIN32)
extern "C" __declspec(dllimport) unsigned long __stdcall GetCurrentThreadId(void);
extern "C" __declspec(dllimport) unsigned long __stdcall TlsAlloc(void);
extern "C" __declspec(dllimport) void* __stdcall TlsGetValue(unsigned long);
extern "C" __declspec(dllimport) int __stdcall TlsSetValue(unsigned long, void*);
extern "C" __declspec(dllimport) int __stdcall TlsFree(unsigned long);
extern "C" __declspec(dllimport) unsigned long __stdcall GetLastError(void);
extern "C" __declspec(dllimport) void __stdcall SetLastError(unsigned long);
#else
#include <pthread.h>
#endif

#if defined(__GNUC__) && !defined(_WIN32) && !defined(__CYGWIN__)
#define DBLKIT_REGISTRY_HIDDEN __attribute__((visibility("hidden")))
#else
#define DBLKIT_REGISTRY_HIDDEN
#endif

// What every registry of a module shares: releasing them when the module's static objects are
// destroyed, and each thread's choice of free list.
class DBLKIT_REGISTRY_HIDDEN GenerationRegistryBase {
protected:
    constexpr GenerationRegistryBase() = default;

    // Called once per registry, from its first block (under its block lock). The releaser was made
    // with the module's key, at its first creation, and so is destroyed before anything that was
    // made earlier (a host's object made before the module was loaded, whose destructor may still
    // call an export).
    void enrol(void (*release)(GenerationRegistryBase&)) noexcept {
        release_ = release;
        Releaser& releaser = releaser_of_module();
        GenerationRegistryBase* first = releaser.first.load(std::memory_order_relaxed);
        do {
            next_ = first;
        } while (!releaser.first.compare_exchange_weak(first, this, std::memory_order_release,
                                                       std::memory_order_relaxed));
    }

    static constexpr std::uint32_t kLists = 16;  // free lists per registry
    static_assert(std::has_single_bit(kLists), "list numbers are masked");

    // This thread's free list, 0 .. kLists - 1. Lists are handed out in turn, at a thread's first
    // creation, so that the first 16 threads to create never share one; the number is kept in a
    // thread-specific slot of the C library (a POSIX key, a Windows TLS index: not a C++
    // thread_local, whose storage glibc allocates on a thread's first use in a loaded module and
    // MinGW emulates with a destructor that could outlive the DLL). Only creation hands one out (`assign`), since
    // setting a thread's slot may allocate in the C library and a delete allocates nothing; a
    // thread that has none yet, or any thread while the module has no key (none could be made,
    // or the registries were released), uses the list that a hash of its id picks.
    static std::uint32_t list_of_thread(bool assign) noexcept {
        ThreadLists& lists = thread_lists();
        if (assign) {
            if (lists.state.load(std::memory_order_relaxed) == ThreadLists::kNone) make_thread_key();
            // A moment, once per module: no creation passes the key's making, so the releaser
            // (made with the key) is made before any block's enrolment, even under a user's
            // -fno-threadsafe-statics.
            while (lists.state.load(std::memory_order_acquire) == ThreadLists::kMaking) std::this_thread::yield();
        }
        // Acquire: the key, made before the state said so.
        if (lists.state.load(std::memory_order_acquire) == ThreadLists::kMade) {
#if defined(_WIN32)
            const unsigned long last_error = GetLastError();  // TlsGetValue clears it; the host's
            auto value = reinterpret_cast<std::uintptr_t>(TlsGetValue(lists.key));
#else
            auto value = reinterpret_cast<std::uintptr_t>(pthread_getspecific(lists.key));
#endif
            if (value == 0 && assign) {
                // Relaxed: any order of handing out will do; only the count matters.
                value = lists.next.fetch_add(1, std::memory_order_relaxed) % kLists + 1;
#if defined(_WIN32)
                if (TlsSetValue(lists.key, reinterpret_cast<void*>(value)) == 0) value = 0;
#else
                if (pthread_setspecific(lists.key, reinterpret_cast<void*>(value)) != 0) value = 0;
#endif
            }
#if defined(_WIN32)
            SetLastError(last_error);
#endif
            if (value != 0) return static_cast<std::uint32_t>(value - 1) & (kLists - 1);
        }
        return hashed_list();
    }

    // Whether the module's registries were released: nothing may be made from then on.
    static bool module_released() noexcept {
        return thread_lists().state.load(std::memory_order_relaxed) == ThreadLists::kReleased;
    }

    // The next list to be handed out: once all have been, the one handed out longest ago, whose
    // thread is the likeliest to have ended.
    static std::uint32_t next_list() noexcept {
        return thread_lists().next.load(std::memory_order_relaxed) % kLists;
    }

    // A list from a hash of this thread's id: the same for the thread's whole life. A full mix
    // (splitmix64's finaliser): thread ids are addresses a fixed stride apart (their stacks),
    // which a plain multiplicative hash sends to a few lists only.
    static std::uint32_t hashed_list() noexcept {
#if defined(_WIN32)
        auto id = static_cast<std::uint64_t>(GetCurrentThreadId());
#else
        std::uint64_t id = 0;  // pthread_t is an integer or a pointer, depending on the system
        const pthread_t self = pthread_self();
        std::memcpy(&id, &self, std::min(sizeof id, sizeof self));
#endif
        id ^= id >> 30;
        id *= 0xbf58476d1ce4e5b9u;
        id ^= id >> 27;
        id *= 0x94d049bb133111ebu;
        id ^= id >> 31;
        return static_cast<std::uint32_t>(id) & (kLists - 1);
    }

    // A generation to start at, 1 .. max, drawn from a clock and three addresses (where the module,
    // its first block and this thread's stack were placed), mixed so that any change in them
    // changes every bit. The block's address varies even where a DLL reloaded on the same thread
    // gets the same module and stack addresses.
    static std::uint32_t draw_generation(const void* where, const void* block, std::uint32_t max) noexcept {
        const int local = 0;
        std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        x ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(where)) * 0x9e3779b97f4a7c15u;
        x ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local)) * 0xc2b2ae3d27d4eb4fu;
        x ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(block)) * 0xd6e8feb86659fd93u;
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9u;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebu;
        x ^= x >> 31;
        return 1 + static_cast<std::uint32_t>(x % max);
    }

private:
    // The module's key for each thread's list number, made at the first creation in any of its
    // registries and deleted by the releaser. Constant-initialised and trivially destructible,
    // so it is usable at any time.
    struct ThreadLists {
        static constexpr int kNone = 0, kMaking = 1, kMade = 2, kNoKey = 3, kReleased = 4;
        std::atomic<int> state{kNone};
        std::atomic<std::uint32_t> next{0};  // the list the next thread gets
#if defined(_WIN32)
        unsigned long key = 0;
#else
        pthread_key_t key{};
#endif
    };
    static ThreadLists& thread_lists() noexcept {
        static ThreadLists lists;  // one per module, like the releaser
        return lists;
    }
    static void make_thread_key() noexcept {
        ThreadLists& lists = thread_lists();
        int none = ThreadLists::kNone;
        if (!lists.state.compare_exchange_strong(none, ThreadLists::kMaking, std::memory_order_relaxed)) return;
        releaser_of_module();  // made now, so that it deletes the key
#if defined(_WIN32)
        lists.key = TlsAlloc();
        const bool made = lists.key != 0xfffffffful;  // TLS_OUT_OF_INDEXES
#else
        const bool made = pthread_key_create(&lists.key, nullptr) == 0;  // no destructor to outlive us
#endif
        // Release: the key, for whoever reads the state as made. Without one, every thread hashes.
        lists.state.store(made ? ThreadLists::kMade : ThreadLists::kNoKey, std::memory_order_release);
    }

    struct Releaser {
        std::atomic<GenerationRegistryBase*> first{nullptr};
        ~Releaser() {
            for (GenerationRegistryBase* r = first.load(std::memory_order_acquire); r != nullptr; r = r->next_) {
                r->release_(*r);
            }
            ThreadLists& lists = thread_lists();
            if (lists.state.exchange(ThreadLists::kReleased, std::memory_order_acquire) == ThreadLists::kMade) {
#if defined(_WIN32)
                TlsFree(lists.key);
#else
                pthread_key_delete(lists.key);
#endif
            }
        }
    };
    static Releaser& releaser_of_module() noexcept {
        static Releaser releaser;  // one per module: the class is hidden (see the top)
        return releaser;
    }

    void (*release_)(GenerationRegistryBase&) = nullptr;  // written before the enrolling release
    GenerationRegistryBase* next_ = nullptr;
};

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

    constexpr GenerationRegistry() = default;
    GenerationRegistry(const GenerationRegistry&) = delete;
    GenerationRegistry& operator=(const GenerationRegistry&) = delete;

    // A new object, value-initialised, and its handle; 0.0 (and nothing changed) when memory
    // runs out, every slot is taken, or the registry was released.
    double create() noexcept {
        // This thread's list (so one thread alone always gets its last freed slot back first);
        // then never-used slots of the blocks made so far; then a run from another list that
        // holds at least a run; then a new block (so a block is added only when every other list
        // held less than a run as it was looked at); and, when no block can be added, what any
        // other list holds.
        std::uint32_t index = 0;
        const std::uint32_t mine = list_of_thread(true);
        if (!pop(lists_[mine], index) && !take_fresh(mine, false, index) &&
            !steal(mine, kRun, index) && !take_fresh(mine, true, index) && !steal(mine, 1, index)) {
            return 0.0;
        }
        Slot slot = slot_at(index);
        // The slot is ours: dead, off every free list, and no writer holds it.
        const std::uint64_t state = slot.state.load(std::memory_order_relaxed);
        const std::uint32_t old = generation(state);
        const std::uint32_t next = old == 0 ? start_.load(std::memory_order_relaxed) : following(old);
        touch_shadow(index);
        const T zero{};
        put(slot.copies[copy_of(state)], zero);
        // Release: whoever reads this state as live sees the zeroed copy.
        slot.state.store((state & ~kGenerationMask) | std::uint64_t{next} << kGenerationShift | kLive,
                         std::memory_order_release);
        return handle_of(next, index);
    }

    // Ends the life of the object a handle names; false if it names none. If a writer of that
    // object is under way, it waits for that write to be published (see write()).
    bool remove(double handle) noexcept {
        std::uint32_t index = 0;
        std::optional<Slot> slot = locate(handle, index);
        if (!slot) return false;
        std::uint64_t state = 0;
        if (!claim(slot->state, index, handle, kLive, state)) return false;  // a write lands first
        touch_shadow(index);
        free_slot(index, state & ~kLive);
        return true;
    }

    // Copies the object a handle names into `out`; false (and `out` untouched) if it names none.
    // Lock-free: it tries again only when a write to this object completed (or the object died)
    // while it read, and a writer that stops half-way does not hold it up.
    bool load(double handle, T& out) noexcept {
        std::uint32_t index = 0;
        std::optional<Slot> slot = locate(handle, index);
        if (!slot) return false;
        Word words[kWords];
        for (;;) {
            const std::uint64_t state = slot->state.load(std::memory_order_acquire);
            if (!names(state, index, handle)) return false;
            // Acquire: if a word read here came from a store made after `state` (a writer's, a
            // creator's or a free list's, each after its own change of the state: see put()),
            // that change is seen by the load below, which cannot move before these loads.
            const Word* copy = slot->copies[copy_of(state)];
            for (std::size_t i = 0; i < kWords; ++i) words[i] = word(copy[i]).load(std::memory_order_acquire);
            const std::uint64_t again = slot->state.load(std::memory_order_relaxed);
            if (((again ^ state) & ~kWriting) == 0) break;  // same object, no write completed
        }
        std::memcpy(&out, words, sizeof out);
        return true;
    }

    // Replaces the object a handle names with `value`; false if it names none. A second writer of
    // the same object (or a delete of it) waits for the first to publish.
    bool store(double handle, const T& value) noexcept {
        return write<false>(handle, [&](T& object) noexcept { object = value; });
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
    // Never-used slots a thread takes at a time, and the least another thread's list must hold to
    // be taken from: 16 KiB of copies, from 64 to 512 slots. For pairgen's pairs a run's states fill a 4 KiB page, so that the
    // hardware's prefetchers, which stop at a page's end, do not pull one thread's slots into
    // another's cache while it writes them (with runs of 64, two threads each writing their own
    // 1000 pairs ran 3x slower than one). Taking a run writes its slots' links, so it commits its
    // copies' pages: 16 KiB a thread for types up to 128 bytes, 64 slots' worth above.
    static constexpr std::uint32_t kRun =
        std::clamp<std::uint32_t>(std::bit_floor(16384 / (2 * sizeof(T))), 64, 512);
    static_assert(kBlockSlots % kRun == 0, "a run lies in one block");

    // A slot's state, one atomic word:
    //
    //   | bits  | content                                                      |
    //   |-------|--------------------------------------------------------------|
    //   | 0     | live                                                         |
    //   | 1     | writing: a writer holds the slot                             |
    //   | 2-23  | generation of the object, 0 while the slot was never used    |
    //   | 24-63 | writes published; the lowest of these bits picks the copy    |
    //
    // The value is kept in two copies: readers read the current one, a writer fills the other and
    // publishes it by bumping the count. A free slot's first word of copy 0 links its free list,
    // and the first word of copy 1 counts the slots below it there (see depth()).
    static constexpr std::uint64_t kLive = 1, kWriting = 2;
    static constexpr unsigned kGenerationShift = 2, kCountShift = 24;
    static constexpr std::uint64_t kGenerationMask = std::uint64_t{kMaxGeneration} << kGenerationShift;
    static constexpr std::uint64_t kOneWrite = std::uint64_t{1} << kCountShift;

    // The states apart from the copies: making a block writes only the states (32 KiB), and the
    // copies' pages are first touched as slots are used, a run at a time (see kRun).
    struct Block {
        std::atomic<std::uint64_t> states[kBlockSlots];  // zero when the block is made: never used
        alignas(8) Word copies[kBlockSlots][2][kWords];  // reached only through std::atomic_ref
#if defined(DBLKIT_REGISTRY_SHADOW)
        std::uint32_t shadow[kBlockSlots] = {};  // see touch_shadow()
#endif
    };
    static constexpr std::size_t kBlockAlignment = 4096;  // a run's states and copies start a page
    struct Slot {
        std::atomic<std::uint64_t>& state;
        Word (&copies)[2][kWords];
    };

    // A free list's head, one word, so that a pop whose top was popped and pushed back meanwhile
    // fails:
    //
    //   | bits  | content                                   |
    //   |-------|-------------------------------------------|
    //   | 0-24  | the top slot + 1 (0: empty), up to 2^24   |
    //   | 25-63 | a count of changes (wraps after 2^39)     |
    //
    // 128 bytes apart: x86 fetches cache lines in adjacent pairs.
    static constexpr unsigned kTopBits = kSlotBits + 1;
    static constexpr std::uint64_t kTopMask = (std::uint64_t{1} << kTopBits) - 1;
    static constexpr std::uint64_t kOneChange = std::uint64_t{1} << kTopBits;
    struct alignas(128) List {
        std::atomic<std::uint64_t> head{0};
    };
    static std::uint64_t changed(std::uint64_t head, std::uint32_t top) { return ((head & ~kTopMask) + kOneChange) | top; }

    static std::uint32_t generation(std::uint64_t state) {
        return static_cast<std::uint32_t>((state & kGenerationMask) >> kGenerationShift);
    }
    static unsigned copy_of(std::uint64_t state) { return static_cast<unsigned>(state >> kCountShift) & 1; }
    static std::uint32_t following(std::uint32_t g) { return g == kMaxGeneration ? 1 : g + 1; }
    static std::atomic_ref<Word> word(const Word& w) { return std::atomic_ref<Word>(const_cast<Word&>(w)); }

    static double handle_of(std::uint32_t generation, std::uint32_t index) {
        // Exact: a whole number below 2^53 converts to itself under any flags.
        return static_cast<double>(static_cast<std::int64_t>(std::uint64_t{generation} << kSlotBits | index));
    }

    // Whether `state` is a live object that `handle` names exactly: the handle's bit pattern must
    // be that of the live handle, compared as integers, so no floating-point arithmetic decides.
    static bool names(std::uint64_t state, std::uint32_t index, double handle) {
        return (state & kLive) != 0 &&
               std::bit_cast<std::uint64_t>(handle_of(generation(state), index)) == std::bit_cast<std::uint64_t>(handle);
    }

    // The slot a handle would name, or null if its block was never made. The arithmetic only
    // picks the slot: for a real handle, adding 2^52 puts the whole number into the low bits of
    // the sum exactly, under any flags; for anything else any slot will do, since names() then
    // fails (a fraction, a negative, -0.0, a NaN, an infinity, a value outside [2^24, 2^46)).
    std::optional<Slot> locate(double handle, std::uint32_t& index) noexcept {
        const double shifted = handle + 0x1p52;
        index = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(shifted)) & (kMaxSlots - 1);
        // Acquire: the block's zeroed states, made before it was published.
        Block* block = blocks_[index >> kBlockBits].load(std::memory_order_acquire);
        if (block == nullptr) return std::nullopt;
        return Slot{block->states[index & (kBlockSlots - 1)], block->copies[index & (kBlockSlots - 1)]};
    }
    Slot slot_at(std::uint32_t index) noexcept {
        Block* block = blocks_[index >> kBlockBits].load(std::memory_order_acquire);
        return Slot{block->states[index & (kBlockSlots - 1)], block->copies[index & (kBlockSlots - 1)]};
    }
    std::atomic_ref<Word> link(std::uint32_t index) noexcept { return word(slot_at(index).copies[0][0]); }
    // How many slots lie below a free slot on its list: written exactly by every push (a list
    // changes only at its top). steal() reads it, to find the lists worth taking from.
    std::atomic_ref<Word> depth(std::uint32_t index) noexcept { return word(slot_at(index).copies[1][0]); }

    // A test build's check of the hand-over of a slot (DBLKIT_REGISTRY_SHADOW, defined only by a
    // test module): a plain word per slot that whoever owns the slot writes (a creator, a writer
    // holding the claim, a deleter), so that ThreadSanitizer reports a race if an ordering that
    // passes the slot from one owner to the next is too weak. Nothing in a real build.
    void touch_shadow([[maybe_unused]] std::uint32_t index) noexcept {
#if defined(DBLKIT_REGISTRY_SHADOW)
        blocks_[index >> kBlockBits].load(std::memory_order_relaxed)->shadow[index & (kBlockSlots - 1)] = index;
#endif
    }

    // Stores a value into a copy. Release: a reader that reads one of these words sees the change
    // of the state made before it (the claim, the death before a new object), so it retries.
    static void put(Word* copy, const T& value) noexcept {
        Word words[kWords];
        std::memcpy(words, &value, sizeof value);
        for (std::size_t i = 0; i < kWords; ++i) word(copy[i]).store(words[i], std::memory_order_release);
    }

    // Waits until no writer holds a slot, then flips `bit` of its state (kLive to delete, kWriting
    // to claim it for a write) with one compare-and-swap, if the handle still names its object;
    // false if it does not (any more). On success `state` is the state before the flip.
    static bool claim(std::atomic<std::uint64_t>& word, std::uint32_t index, double handle, std::uint64_t bit,
                      std::uint64_t& state) noexcept {
        state = word.load(std::memory_order_relaxed);
        for (;;) {
            if (!names(state, index, handle)) return false;
            if ((state & kWriting) != 0) {  // a write under way: it lands first
                std::this_thread::yield();
                state = word.load(std::memory_order_relaxed);
                continue;
            }
            // Acquire: the last publish (or the creation) happens before the flip. A writer's
            // update reads the copy it published, and every write then overwrites the other copy,
            // which that publish's writer (or the one before) wrote; a delete's free-list link and
            // the zeros of whoever creates in the slot next (the push passes this on) come after
            // the last write's stores.
            if (word.compare_exchange_weak(state, state ^ bit, std::memory_order_acquire, std::memory_order_relaxed)) {
                return true;
            }
        }
    }

    // Claims the slot (live, this generation, no other writer), fills the copy that is not
    // current, and publishes it. While the claim holds, no other writer and no delete changes the
    // state, so publishing is a plain store, and the write cannot land in a later object.
    template <bool kReads, class F>
    bool write(double handle, F&& f) noexcept {
        std::uint32_t index = 0;
        std::optional<Slot> slot = locate(handle, index);
        if (!slot) return false;
        std::uint64_t state = 0;
        if (!claim(slot->state, index, handle, kWriting, state)) return false;
        touch_shadow(index);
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
        put(slot->copies[copy_of(state) ^ 1], object);
        // Release: readers that see the new count see the copy it points at. The claim cleared.
        slot->state.store(state + kOneWrite, std::memory_order_release);
        return true;
    }

    // Puts a dead slot on this thread's free list, or retires it when its next generation would
    // be the one slots start at: no handle of this load then comes back.
    void free_slot(std::uint32_t index, std::uint64_t dead) noexcept {
        if (following(generation(dead)) == start_.load(std::memory_order_relaxed)) return;
        push(lists_[list_of_thread(false)], &index, 1);
    }

    // Pushes n slots (that this thread alone holds) onto a list, chain[0] on top.
    void push(List& list, const std::uint32_t* chain, std::uint32_t n) noexcept {
        // Release, here and below: links and depths share words with the values, and a reader
        // that reads them must see the death before them (see put()).
        for (std::uint32_t i = 0; i + 1 < n; ++i) {
            link(chain[i]).store(static_cast<Word>(chain[i + 1] + 1), std::memory_order_release);
        }
        // Acquire: the top's block and depth, which another thread may have pushed.
        std::uint64_t head = list.head.load(std::memory_order_acquire);
        do {
            const auto top = static_cast<std::uint32_t>(head & kTopMask);
            link(chain[n - 1]).store(static_cast<Word>(top), std::memory_order_release);
            // Relaxed: if the top changed meanwhile, the exchange below fails.
            const Word below = top == 0 ? 0 : depth(top - 1).load(std::memory_order_relaxed) + 1;
            for (std::uint32_t i = 0; i < n; ++i) {
                depth(chain[i]).store(static_cast<Word>(below + (n - 1 - i)), std::memory_order_release);
            }
            // Release: the links, depths and dead states, for whoever pops or steals them.
            if (list.head.compare_exchange_weak(head, changed(head, chain[0] + 1), std::memory_order_release,
                                                std::memory_order_acquire)) {
                return;
            }
            if (n > 1) {  // the list changed: a busy list takes the run in halves, each sooner done
                const std::uint32_t half = n / 2;
                push(list, chain + half, n - half);
                push(list, chain, half);
                return;
            }
        } while (true);
    }

    // Takes the top slot of a list.
    bool pop(List& list, std::uint32_t& index) noexcept {
        // Acquire: the link and the dead state that the push released.
        std::uint64_t head = list.head.load(std::memory_order_acquire);
        while ((head & kTopMask) != 0) {
            const auto top = static_cast<std::uint32_t>(head & kTopMask) - 1;
            const auto next = static_cast<std::uint32_t>(link(top).load(std::memory_order_relaxed));
            if (list.head.compare_exchange_weak(head, changed(head, next), std::memory_order_acquire,
                                                std::memory_order_acquire)) {
                index = top;
                return true;
            }
        }
        return false;
    }

    // Takes slots from the top of another list that holds at least `least`: its top slot
    // returned, the rest pushed onto this thread's list. Slots then move between threads in runs,
    // not one by one, which would leave threads' objects side by side in cache lines and pages.
    // The list to be handed out next comes first: its thread is the likeliest to have ended.
    bool steal(std::uint32_t mine, std::uint32_t least, std::uint32_t& index) noexcept {
        const std::uint32_t oldest = next_list();
        std::uint32_t chain[4 * kRun];  // at most 8 KiB
        for (std::uint32_t k = 0; k < kLists; ++k) {
            const std::uint32_t victim = (oldest + k) % kLists;
            if (victim == mine) continue;
            List& other = lists_[victim];
            // Acquire: the links, depths and dead states that the pushes released.
            std::uint64_t head = other.head.load(std::memory_order_acquire);
            // A list of up to four runs is taken whole, so that slots freed together (a thread's,
            // when it ended) stay together; a longer one gives a run from its top. Each failed
            // attempt halves what is taken, so that a busy list still gives up slots.
            for (std::uint32_t most = 4 * kRun; (head & kTopMask) != 0; most = most > 1 ? most / 2 : 1) {
                const auto top = static_cast<std::uint32_t>(head & kTopMask) - 1;
                const Word below = depth(top).load(std::memory_order_relaxed);
                if (below + 1 < least) break;
                const std::uint32_t want =
                    below + 1 <= most ? static_cast<std::uint32_t>(below + 1) : std::min(most, kRun);
                // Walks the run. If the list changes meanwhile, a link read may be anything (the
                // slot may be in use again): each is checked before it is followed, and the
                // exchange below, which fails on any change of the list, proves the walk.
                std::uint32_t n = 0, rest = top + 1;  // rest: what stays on the list, slot + 1
                while (n < want && rest != 0) {
                    const std::uint32_t slot = rest - 1;
                    if (slot >= fresh_.load(std::memory_order_relaxed) ||
                        blocks_[slot >> kBlockBits].load(std::memory_order_acquire) == nullptr) {
                        break;
                    }
                    chain[n++] = slot;
                    rest = static_cast<std::uint32_t>(link(slot).load(std::memory_order_relaxed));
                }
                if (n < want && rest != 0) {  // a link led nowhere: the list changed
                    head = other.head.load(std::memory_order_acquire);
                    continue;
                }
                if (other.head.compare_exchange_weak(head, changed(head, rest), std::memory_order_acquire,
                                                     std::memory_order_acquire)) {
                    index = chain[0];
                    if (n > 1) push(lists_[mine], chain + 1, n - 1);
                    return true;
                }
            }
        }
        return false;
    }

    // Takes a run of slots never used (its first returned, the rest pushed onto this thread's
    // list), so that different threads' objects do not share cache lines or pages; only from the
    // blocks made so far unless `add` allows a new one.
    bool take_fresh(std::uint32_t mine, bool add, std::uint32_t& index) noexcept {
        std::uint32_t first = fresh_.load(std::memory_order_relaxed);
        for (;;) {
            if (first >= kMaxSlots) return false;
            if (blocks_[first >> kBlockBits].load(std::memory_order_acquire) == nullptr &&
                (!add || !add_block(first >> kBlockBits))) {
                return false;
            }
            const std::uint32_t end = (first / kRun + 1) * kRun;
            if (fresh_.compare_exchange_weak(first, end, std::memory_order_relaxed)) {
                if (first + 1 < end) {
                    std::uint32_t chain[kRun];
                    for (std::uint32_t i = first + 1; i < end; ++i) chain[i - first - 1] = i;
                    push(lists_[mine], chain, end - first - 1);
                }
                index = first;
                return true;
            }
        }
    }

    // Makes block b, under a lock taken once per 4096 slots; false if memory runs out or the
    // registry was released.
    bool add_block(std::uint32_t b) noexcept {
        while (adding_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
        bool made = blocks_[b].load(std::memory_order_relaxed) != nullptr;
        if (!made && !released_.load(std::memory_order_relaxed) && !module_released()) {
            if (void* memory = ::operator new(sizeof(Block), std::align_val_t{kBlockAlignment}, std::nothrow)) {
                auto* block = new (memory) Block;  // every state zero, whatever the memory held
                if (!enrolled_) {
                    enrolled_ = true;
                    start_.store(draw_generation(this, block, kMaxGeneration), std::memory_order_relaxed);
                    enrol(&release);
                }
                // Release: the zeroed states and the start, for whoever finds the block.
                blocks_[b].store(block, std::memory_order_release);
                made = true;
            }
        }
        adding_.store(false, std::memory_order_release);
        return made;
    }

    // Leaves the registry naming nothing, then frees its blocks; create() makes nothing after.
    // Runs as the module's static objects are destroyed, when no other thread may be inside.
    static void release(GenerationRegistryBase& base) {
        auto& self = static_cast<GenerationRegistry&>(base);
        self.released_.store(true, std::memory_order_relaxed);
        self.fresh_.store(kMaxSlots, std::memory_order_relaxed);
        for (List& list : self.lists_) list.head.store(0, std::memory_order_relaxed);
        for (std::atomic<Block*>& entry : self.blocks_) {
            if (Block* block = entry.exchange(nullptr, std::memory_order_relaxed)) {
                ::operator delete(block, std::align_val_t{kBlockAlignment});
            }
        }
    }

    // Written rarely and read on every call (blocks_, start_) apart from what changes every 512
    // creations (fresh_) and every block (adding_), each on lines of its own.
    List lists_[kLists];
    std::atomic<Block*> blocks_[kMaxSlots / kBlockSlots] = {};
    std::atomic<std::uint32_t> start_{0};  // the generation of every slot's first object
    std::atomic<bool> released_{false};
    bool enrolled_ = false;                                // under the block lock
    alignas(128) std::atomic<std::uint32_t> fresh_{0};    // slots handed out so far, in runs
    alignas(128) std::atomic<bool> adding_{false};        // the block lock
};
