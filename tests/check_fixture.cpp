// A module that keeps the kit's promises, built once for each fault that modhost --check must find
// (tests/CMakeLists.txt defines one KIT_FAULT_* per build; KIT_FAULT_NONE adds none). The faults,
// and the check that names each, are listed with the table in check_test.cpp:
//
//   NAN_HANDLE      a NaN handle is read as an address
//   NULL_TEXT       a null text is read
//   CPP_EXPORT      a C++ function is exported
//   DATA_EXPORT     a variable is exported
//   GNU_UNIQUE      a GNU unique symbol keeps the module loaded
//   THREAD_LOCAL    a thread_local object with a destructor keeps it loaded (glibc keeps the
//                   module until the thread that made it ends)
//   STALE_HANDLE    handles are not checked for their generation
//   STALE_HALF      SetValues checks the generation for the first value only
//   DOUBLE_DELETE   a second DeleteClass puts the slot back again
//   WRONG_ROAD      Sum adds the first value to itself
//   LEFTOVER        a new pair's memory is not zeroed
//   KEPT_STATE      the pairs' storage outlives the module (found again through the environment)
//   FREED_TEXT      a text result is freed before it returns
//   FREED_FILL      a text result sits 16 bytes into a block of 2 KiB or more, freed before it
//                   returns (too large for glibc's per-thread cache, so the freed-memory fill
//                   covers it)
//   HANG            counting by ones never reaches 2^53 + 2
//   EXCEPTION       an exception leaves an export
//   LEAK            DeleteClass forgets the pair's memory
//   TEXT_LEAK       SampleFunctionCharArrays forgets the previous result's memory
//   STDERR          a NaN argument is reported on stderr
//   CRASH_AT_UNLOAD the unload deletes again the pairs DeleteClass deleted
//   CRASH_AT_EXIT   a clean-up registered with on_exit runs after the module is gone
//   RESET_ON_NAN    SampleFunctionNumbers given a NaN clears every pair (an error path that resets)
//   EXIT            SampleFunctionNumbers given a NaN ends the process
//   FREES_FIRST     the last text result is freed before the arguments, which may point into it, are read
//   UNMAPPED_TEXT   a text result in pages of its own, unmapped as it returns
//   UNLOCKED        no lock: the registry breaks when called from many threads at once
//   KEEP_AT_UNLOAD  pairs left live are not released at unload (a warning, not a failure)
//   TORN_AT_UNLOAD  once two calls of SampleFunctionCharArrays overlapped, the unload frees a block
//                   twice: what a module-wide string torn by two calls at once does when its
//                   destructor runs (done here on every run, not by chance)
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "dblkit.h"

#if defined(KIT_FAULT_TORN_AT_UNLOAD) && defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

#if defined(KIT_FAULT_UNMAPPED_TEXT)
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif
#endif

DBLKIT_PAIR_EXPORTS(DBLKIT_DECLARE)
DBLKIT_NUMTEXT_EXPORTS(DBLKIT_DECLARE)

namespace {

struct Pair {
#if defined(KIT_FAULT_LEFTOVER)
    double first, second;  // left as the memory was
#else
    double first = 0.0, second = 0.0;
#endif
};

// A handle is slot + 1 + generation * 2^20, a whole number; a slot's generation moves on at
// every delete, so an old handle names nothing.
struct Slot {
    Pair* pair = nullptr;
    std::uint32_t generation = 1;
};
std::vector<Slot> slots;
std::vector<std::uint32_t> free_slots;
std::string kept;  // the last text result
#if defined(KIT_FAULT_FREES_FIRST)
char* freed_first = nullptr;
#endif
std::mutex lock;   // every export holds it

#if defined(KIT_FAULT_KEPT_STATE)
// The pairs live in one block that the module finds again through the environment after a
// reload, while its count of slots starts again at zero: a new pair lands on an old one's place.
Pair* kept_pool() {
    if (const char* at = std::getenv("KIT_FIXTURE_POOL")) return reinterpret_cast<Pair*>(std::strtoull(at, nullptr, 16));
    auto* pool = static_cast<Pair*>(std::calloc(65536, sizeof(Pair)));
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pool)));
#if defined(_WIN32)
    _putenv_s("KIT_FIXTURE_POOL", text);
#else
    setenv("KIT_FIXTURE_POOL", text, 1);
#endif
    return pool;
}
Pair* new_pair(std::uint32_t slot) { return &kept_pool()[slot % 65536]; }
void delete_pair(Pair* pair) {
    if (pair != nullptr) *pair = {};  // cleared when deleted; a new pool is zeroed
}
#else
Pair* new_pair(std::uint32_t) { return new Pair; }
void delete_pair(Pair* pair) { delete pair; }
#endif

// Pairs left live go with the module.
struct ReleaseAtUnload {
    ~ReleaseAtUnload() {
#if !defined(KIT_FAULT_KEEP_AT_UNLOAD) && !defined(KIT_FAULT_KEPT_STATE)
        for (Slot& slot : slots) delete_pair(slot.pair);
#endif
    }
} release_at_unload;

#if defined(KIT_FAULT_TORN_AT_UNLOAD)
std::atomic<int> in_flight{0};
std::atomic<bool> overlapped{false}, waited{false};
// The first call from a thread other than the main one waits (5 s at most) for another call to be
// under way, so that the calls from threads overlap however the scheduler runs them: on a busy
// machine 8 threads' short calls may otherwise all run one after another.
void wait_for_another_call() {
#if defined(__linux__)
    if (getpid() == static_cast<pid_t>(syscall(SYS_gettid)) || waited.exchange(true)) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (in_flight.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
#endif
}
struct TornAtUnload {
    ~TornAtUnload() {
        if (!overlapped) return;
        char* storage = static_cast<char*>(std::malloc(64));
        char* volatile again = storage;
        std::free(storage);
        std::free(again);
    }
} torn_at_unload;
#endif

#if defined(KIT_FAULT_UNLOCKED)
struct NoLock {
    explicit NoLock(std::mutex&) {}
};
using Guard = NoLock;
#else
using Guard = std::lock_guard<std::mutex>;
#endif

constexpr double kGenerationStep = 1048576.0;

double handle_of(std::uint32_t slot) { return slot + 1.0 + slots[slot].generation * kGenerationStep; }

Slot* find(double handle, bool any_generation = false) {
#if defined(KIT_FAULT_NAN_HANDLE)
    // "A NaN carries a pointer in its payload": any NaN reaches whatever its low bits say.
    if (handle != handle) return reinterpret_cast<Slot*>(std::bit_cast<std::uint64_t>(handle) & 0xffffffffffff);
#endif
    if (!(handle >= 1.0 && handle < 4503599627370496.0)) return nullptr;
    const auto whole = static_cast<std::uint64_t>(handle);
    if (static_cast<double>(whole) != handle) return nullptr;
    const std::uint64_t slot = whole % 1048576 - 1;
    if (whole % 1048576 == 0 || slot >= slots.size()) return nullptr;
#if defined(KIT_FAULT_DOUBLE_DELETE)
    if (any_generation) return &slots[slot];  // DeleteClass: "the slot is in range, so free it"
#endif
    if (slots[slot].pair == nullptr) return nullptr;
#if defined(KIT_FAULT_STALE_HANDLE)
    any_generation = true;
#endif
    if (!any_generation && whole / 1048576 != slots[slot].generation) return nullptr;
    return &slots[slot];
}

#if defined(KIT_FAULT_CRASH_AT_EXIT)
void report_at_exit(int, void*) { std::fflush(stdout); }
#endif

}  // namespace

#if defined(KIT_FAULT_GNU_UNIQUE)
// An inline static member of a visible class: GCC makes it a GNU unique symbol, which glibc never
// unloads.
struct __attribute__((visibility("default"))) Uses {
    static inline int count = 0;
};
#endif

#if defined(KIT_FAULT_CPP_EXPORT)
// Visible, but with C++ linkage: its name is mangled, and no host can look it up as "scaled".
DBLKIT_EXPORT double scaled(double x) { return 2.0 * x; }
#endif

#if defined(KIT_FAULT_DATA_EXPORT)
// A count for the curious, exported: a host that looks it up as a function jumps into data.
extern "C" DBLKIT_EXPORT double pairs_made;
double pairs_made = 0.0;
#endif

DBLKIT_API double DBLKIT_CALL InitializeClass() {
    const Guard guard(lock);
#if defined(KIT_FAULT_GNU_UNIQUE)
    ++Uses::count;
#endif
#if defined(KIT_FAULT_DATA_EXPORT)
    pairs_made += 1.0;
#endif
#if defined(KIT_FAULT_CRASH_AT_EXIT)
    static const bool registered = on_exit(report_at_exit, nullptr) == 0;
    (void)registered;
#endif
    try {
        std::uint32_t slot;
        if (!free_slots.empty()) {
            slot = free_slots.back();
            free_slots.pop_back();
        } else {
            slots.emplace_back();
            slot = static_cast<std::uint32_t>(slots.size() - 1);
        }
        slots[slot].pair = new_pair(slot);
        return handle_of(slot);
    } catch (const std::bad_alloc&) {
        return 0.0;
    }
}

DBLKIT_API double DBLKIT_CALL DeleteClass(double handle) {
    const Guard guard(lock);
    Slot* slot = find(handle, true);
#if !defined(KIT_FAULT_DOUBLE_DELETE)
    slot = find(handle);
#endif
    if (slot == nullptr) return 0.0;
#if !defined(KIT_FAULT_LEAK)
    delete_pair(slot->pair);
#endif
#if !defined(KIT_FAULT_CRASH_AT_UNLOAD)
    slot->pair = nullptr;  // (left behind, the unload deletes it again)
#endif
    ++slot->generation;
    try {
        free_slots.push_back(static_cast<std::uint32_t>(slot - slots.data()));
    } catch (const std::bad_alloc&) {
    }
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL SetValues(double handle, double a, double b) {
    const Guard guard(lock);
#if defined(KIT_FAULT_STALE_HALF)
    if (Slot* slot = find(handle, true)) {
        if (find(handle) == slot) slot->pair->first = a;
        slot->pair->second = b;  // meant to be inside the check above
    }
#else
    if (Slot* slot = find(handle)) *slot->pair = {a, b};
#endif
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL Multiply(double handle) {
    const Guard guard(lock);
    const Slot* slot = find(handle);
    return slot ? slot->pair->first * slot->pair->second : 0.0;
}

DBLKIT_API double DBLKIT_CALL Sum(double handle) {
    const Guard guard(lock);
    const Slot* slot = find(handle);
#if defined(KIT_FAULT_WRONG_ROAD)
    return slot ? slot->pair->first + slot->pair->first : 0.0;
#else
    return slot ? slot->pair->first + slot->pair->second : 0.0;
#endif
}

DBLKIT_API double DBLKIT_CALL SampleFunctionNumbers(double a, double b) {
#if defined(KIT_FAULT_RESET_ON_NAN)
    if (a != a || b != b) {
        const Guard guard(lock);
        for (Slot& slot : slots) {
            if (slot.pair != nullptr) *slot.pair = {};
        }
    }
#endif
#if defined(KIT_FAULT_EXIT)
    if (a != a || b != b) std::exit(7);
#endif
#if defined(KIT_FAULT_STDERR)
    if (a != a || b != b) std::fprintf(stderr, "SampleFunctionNumbers: not a number\n");
#endif
#if defined(KIT_FAULT_HANG)
    // Counts from a to a + 2 by ones: at 2^53 (or for a NaN) adding one changes nothing.
    volatile double steps = 0.0;
    for (double x = a; x != a + 2.0; x += 1.0) steps = steps + 1.0;
#endif
    return a * b;
}

DBLKIT_API const char* DBLKIT_CALL SampleFunctionCharArrays(const char* a, const char* b) {
#if defined(KIT_FAULT_TORN_AT_UNLOAD)
    if (in_flight.fetch_add(1) > 0) overlapped = true;  // before the lock: another thread's call is under way
    struct Leave {
        ~Leave() { in_flight.fetch_sub(1); }
    } leave;
    wait_for_another_call();
#endif
    const Guard guard(lock);
#if !defined(KIT_FAULT_NULL_TEXT)
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
#endif
#if defined(KIT_FAULT_EXCEPTION)
    if (std::strlen(a) > 65536) throw std::length_error("text too long");
#endif
    try {
#if defined(KIT_FAULT_THREAD_LOCAL)
        thread_local std::string last_argument;
        last_argument = a;
#endif
#if defined(KIT_FAULT_FREES_FIRST)
        std::free(freed_first);  // the last result first: an argument that points into it is read after
        freed_first = nullptr;
#endif
        std::string joined = std::string(a) + b;  // from the arguments first: they may point into `kept`
#if defined(KIT_FAULT_FREED_TEXT)
        auto copy = std::make_unique<char[]>(joined.size() + 1);
        std::memcpy(copy.get(), joined.c_str(), joined.size() + 1);
        return copy.get();  // freed as it returns
#elif defined(KIT_FAULT_FREED_FILL)
        // A block with a length before the text, freed as it returns.
        auto block = std::make_unique<char[]>(std::max<std::size_t>(joined.size() + 17, 2048));
        std::memcpy(block.get(), &kGenerationStep, 8);
        std::memcpy(block.get() + 16, joined.c_str(), joined.size() + 1);
        return block.get() + 16;
#elif defined(KIT_FAULT_FREES_FIRST)
        freed_first = static_cast<char*>(std::malloc(joined.size() + 1));
        char* result = freed_first;
        if (result != nullptr) std::memcpy(result, joined.c_str(), joined.size() + 1);
        return result;
#elif defined(KIT_FAULT_UNMAPPED_TEXT)
        const std::size_t size = joined.size() + 1;
#if defined(_WIN32)
        char* pages = static_cast<char*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (pages == nullptr) return "";
        std::memcpy(pages, joined.c_str(), size);
        VirtualFree(pages, 0, MEM_RELEASE);
#else
        void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return "";
        char* pages = static_cast<char*>(mapped);
        std::memcpy(pages, joined.c_str(), size);
        munmap(mapped, size);
#endif
        return pages;
#elif defined(KIT_FAULT_TEXT_LEAK)
        static char* result = nullptr;
        result = new char[joined.size() + 1];  // the last one is never deleted
        std::memcpy(result, joined.c_str(), joined.size() + 1);
        return result;
#else
        kept = std::move(joined);
#endif
    } catch (const std::bad_alloc&) {
    }
    return kept.c_str();
}
