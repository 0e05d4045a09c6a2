// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// The registry's two classes, their layout and the declarations of their members: what every
// registry of a module shares (GenerationRegistryBase), and GenerationRegistry<T>. Each member
// is defined in the file of its job (see README.md).
#pragma once

#include "platform.h"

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

    // Releasing (blocks.h): each registry enrols with the module's releaser at its first
    // allocation.
    void enrol(void (*release)(GenerationRegistryBase&), void (*in_child)(GenerationRegistryBase&)) noexcept;

    // Thread numbers and the locks that hold a thread's id (thread_numbers.h).
    static std::uint32_t thread_number(bool assign) noexcept;
    static bool take_lock(std::atomic<std::uint64_t>& lock, const char* point) noexcept;
    static bool try_lock(std::atomic<std::uint64_t>& lock) noexcept;
    static std::uint32_t numbers_used() noexcept;
    static bool module_released() noexcept;
    template <class F>
    static bool with_ended_number(std::uint32_t n, F take) noexcept;

    // Takes of lists of remote frees in this registry (see refill()), one word, so that a
    // creation sees both counts at one point of their single order:
    //
    //   | bits  | content                                           |
    //   |-------|---------------------------------------------------|
    //   | 0-31  | takes under way                                   |
    //   | 32-63 | takes started (wraps after 2^32)                  |
    //
    // A forked child, where the threads that took them are gone, starts with none.
    static constexpr std::uint64_t kWalkStarted = std::uint64_t{1} << 32, kWalksUnderWay = kWalkStarted - 1;
    std::atomic<std::uint64_t> walks_{0};
    // The registry's two locks (take_lock()), here so that a forked child frees them: their holder
    // may be a thread that the child does not have, which would never let go.
    alignas(128) std::atomic<std::uint64_t> adding_{0};   // the block lock: its holder's thread id, 0 if free
    alignas(128) std::atomic<std::uint64_t> sharing_{0};  // the shared heap's lock, likewise

    // A load's key (handle.h).
    static std::uint32_t draw(const void* where, const void* first) noexcept;

    // A barrier on every thread, for taking another thread's own list (taking.h).
    static bool barrier_everywhere() noexcept;

    // A test build's signal points (test_points.h).
    static void test_hook([[maybe_unused]] const char* point) noexcept;

private:
    // Thread numbers (thread_numbers.h).
    struct Threads;
    static Threads& threads_of_module() noexcept;
    static bool key_made() noexcept;
    static void make_thread_key() noexcept;
    static std::uint64_t current_thread() noexcept;
    static bool ended(std::uint64_t id) noexcept;
    static std::uint32_t number_for_this_thread() noexcept;
    static void sweep(std::uint64_t me) noexcept;
    static void push_free(std::uint32_t n) noexcept;
    static bool pop_free(std::uint32_t& n) noexcept;
    static bool new_number(std::uint32_t& n, std::uint32_t limit) noexcept;
    static std::uint32_t take_number() noexcept;
#if !defined(_WIN32)
    static void after_fork() noexcept;
#endif

    struct Releaser {
        std::atomic<GenerationRegistryBase*> first{nullptr};
        ~Releaser();  // releases every registry of the module: blocks.h
    };
    // One per module (the class is hidden: see the top of generation_registry.h), made as the
    // module is loaded. Not a function's static: its guard would start the C++ runtime's thread
    // support, which on Windows (statically linked into the DLL) takes a TLS index that no unload
    // gives back.
    static Releaser releaser_;
    static Releaser& releaser_of_module() noexcept { return releaser_; }

    void (*release_)(GenerationRegistryBase&) = nullptr;  // written before the enrolling release
    void (*forked_)(GenerationRegistryBase&) = nullptr;   // likewise: a forked child's clean start (taking.h)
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
    // Generations below 2^8 are never issued, so every handle is at or above 2^32: a handle cut
    // to a 32-bit integer names nothing.
    static constexpr std::uint32_t kMinGeneration = std::uint32_t{1} << 8;
    static constexpr std::uint32_t kGenerations = kMaxGeneration - kMinGeneration + 1;  // 4,194,048

    constexpr GenerationRegistry() = default;
    GenerationRegistry(const GenerationRegistry&) = delete;
    GenerationRegistry& operator=(const GenerationRegistry&) = delete;

    // A new object, value-initialised, and its handle; 0.0 (and nothing changed) when memory
    // runs out, every slot is taken (but for what the top of generation_registry.h says a
    // creation may miss), the registry was released, or a signal handler's call needs a lock that
    // its interrupted thread holds (see the top of generation_registry.h).
    double create() noexcept;

    // Ends the life of the object a handle names; false if it names none. If a writer of that
    // object is under way, it waits for that write to be published (see write()).
    bool remove(double handle) noexcept;

    // Copies the object a handle names into `out`; false (and `out` untouched) if it names none.
    // Lock-free: it tries again only when a write to this object completed (or the object died)
    // while it read, and a writer that stops half-way does not hold it up.
    bool load(double handle, T& out) noexcept;

    // Replaces the object a handle names with `value`; false if it names none. A second writer of
    // the same object (or a delete of it) waits for the first to publish.
    bool store(double handle, const T& value) noexcept;

    // Applies f(T&) to the object a handle names, with no other write to it in between, and
    // publishes the result whole; false (f not applied) if it names none. f must not throw, and
    // should be short: it runs while the object is claimed, so other writers and deletes of it
    // wait. f must not store, update or remove through the same handle: that call would wait
    // for f itself, for ever.
    template <class F>
    bool update(double handle, F f) noexcept;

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
    // a forked child's copy of a list that was being changed, uses the shared heap instead
    // (a list that another thread was taking, `taking`, is given back to its owner: forked()).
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

    static std::atomic_ref<Word> word(const Word& w) { return std::atomic_ref<Word>(const_cast<Word&>(w)); }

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

    // Handles (handle.h).
    std::uint32_t start_of(std::uint32_t index) const noexcept;
    static double handle_of(std::uint32_t generation, std::uint32_t index);
    bool locate(double handle, Place& place) noexcept;

    // Reads and writes (access.h).
    enum class Read { kDone, kNone, kAgain };
    static Read read_once(const Place& place, Word* words) noexcept;
    static bool load_after(Block* block, std::uint32_t index, std::uint64_t live, T& out) noexcept;
    static void put(Word* copy, const T& value) noexcept;
    static bool first_claim(std::atomic<std::uint64_t>& word, std::uint64_t live, std::uint64_t bit,
                            std::uint64_t& state) noexcept;
    static std::uint64_t claim_after(std::atomic<std::uint64_t>& word, std::uint64_t live, std::uint64_t bit,
                                     std::uint64_t state) noexcept;
    template <bool kReads, class F>
    bool write(double handle, F&& f) noexcept;
    // How write() hands f to its slow path: by value where that is a copy of a few bytes in
    // registers, so that f needs no address and the common path stores nothing before its
    // compare-and-swap; else by reference (no copy that might throw, no over-aligned argument).
    template <class F>
    using SlowPathArgument = std::conditional_t<std::is_trivially_copyable_v<F> && std::is_nothrow_copy_constructible_v<F> &&
                                                    sizeof(F) <= 16 && alignof(F) <= alignof(std::max_align_t),
                                                F, F&>;
    template <bool kReads, class F>
    bool write_after(Slot& slot, std::uint32_t index, std::uint64_t live, std::uint64_t state, F f) noexcept;
    template <bool kReads, class F>
    void publish(Slot& slot_ref, std::uint32_t index, std::uint64_t state, F& f) noexcept;
    bool remove_after(Block* block, std::uint32_t index, std::uint64_t live, std::uint64_t state) noexcept;

    // Free lists (free_lists.h).
    Slot& slot_at(std::uint32_t index) noexcept;
    std::atomic_ref<Word> link(std::uint32_t index) noexcept { return link(slot_at(index)); }
    static std::atomic_ref<Word> link(Slot& slot) noexcept { return word(slot.copies[0][0]); }
    std::atomic_ref<Word> next_batch(std::uint32_t index) noexcept { return word(slot_at(index).copies[1][0]); }
    static std::uint32_t linked(std::atomic_ref<Word> w) { return static_cast<std::uint32_t>(w.load(std::memory_order_relaxed)); }
    Slot* take_slot(std::uint32_t& index) noexcept;
    Slot* found(std::uint32_t taken, std::uint32_t& index) noexcept;
    std::uint32_t take_slot_otherwise(std::uint32_t me) noexcept;
    static bool enter(Heap& heap) noexcept;
    static void leave(Heap& heap) noexcept;
    Slot* pop(Heap& heap, std::uint32_t& index) noexcept;
    void push(Heap& heap, std::uint32_t index, Slot& slot) noexcept;
    void spill(Heap& heap, std::uint32_t top) noexcept;
    std::uint32_t walk(std::uint32_t index, std::uint32_t steps) noexcept;
    void keep(Heap& heap, std::uint32_t first, std::uint32_t n) noexcept;
    std::uint32_t refill(Heap& heap, std::uint32_t me, bool may_wait) noexcept;
    bool take_remote(Heap& into, Heap& from, std::uint32_t& index) noexcept;
    void push_remote(Heap& heap, std::uint32_t index, Slot& slot) noexcept;
    void depot_push(std::uint32_t batch) noexcept;
    bool take_batch(Heap& heap, std::uint32_t& index) noexcept;
    bool take_fresh(Heap& heap, std::uint32_t me, bool add, std::uint32_t& index) noexcept;
    bool steal(Heap& mine, std::uint32_t& index) noexcept;
    void free_slot(Block* block, std::uint32_t index, std::uint64_t dead) noexcept;

    // Taking another thread's own list once every slot is made (taking.h).
    bool take_owned(Heap& mine, std::uint32_t& index) noexcept;
    bool take_list(Heap& into, Heap& from, std::uint32_t& index) noexcept;
    static void forked(GenerationRegistryBase& base) noexcept;

    // A test build's checks and pauses (test_points.h).
    void touch_shadow([[maybe_unused]] std::uint32_t index) noexcept;
    void mark_copy([[maybe_unused]] std::uint32_t index, [[maybe_unused]] std::uint64_t state) noexcept;
    static void read_mark([[maybe_unused]] const Place& place, [[maybe_unused]] std::uint64_t state) noexcept;
    static void pause_in_walk() noexcept;
    static void pause_in_pop() noexcept;
    void pause_in_shared_pop([[maybe_unused]] Heap& heap) noexcept;
    void touch_shared_shadow() noexcept;
    void pause_in_list() noexcept;

    // Blocks, heaps and release (blocks.h).
    Heap* heap_of(std::uint32_t n) noexcept;
    Block* add_block(std::uint32_t b) noexcept;
    void enrol_once(const void* first) noexcept;
    static void release(GenerationRegistryBase& base);

    // The block lock, taken to make a block (once per 4096 slots) or a heap (once per thread
    // number). Acquire and release: what the last holder made and enrolled. False (nothing made)
    // for a signal handler's call that interrupted its own thread holding it.
    bool lock() noexcept { return take_lock(adding_, "block lock"); }
    void unlock() noexcept { adding_.store(0, std::memory_order_release); }

    bool may_allocate() const noexcept { return !released_.load(std::memory_order_relaxed) && !module_released(); }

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
