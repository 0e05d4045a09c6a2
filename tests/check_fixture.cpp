// A module that keeps the kit's promises, built once for each fault that modhost --check must find
// (tests/CMakeLists.txt defines one KIT_FAULT_* per build; KIT_FAULT_NONE adds none):
//
//   NAN_HANDLE    a NaN handle is read as an address          -> numbers
//   NULL_TEXT     a null text is read                         -> texts
//   CPP_EXPORT    a C++ function is exported                  -> exports
//   GNU_UNIQUE    a GNU unique symbol keeps the module loaded -> unload
//   STALE_HANDLE  handles are not checked for their generation -> pairs
//   FREED_TEXT    a text result is freed before it returns   -> texts
//   HANG          counting by ones never reaches 2^53 + 2     -> numbers
//   EXCEPTION     an exception leaves an export               -> texts
//   LEAK          DeleteClass forgets the pair's memory       -> memory
//   STDERR        a NaN argument is reported on stderr        -> numbers
//   THREAD_LOCAL  a thread_local object with a destructor     -> unload (glibc keeps the module
//                 until the thread that made it ends)
#include <bit>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "dblkit.h"

DBLKIT_PAIR_EXPORTS(DBLKIT_DECLARE)
DBLKIT_NUMTEXT_EXPORTS(DBLKIT_DECLARE)

namespace {

struct Pair {
    double first = 0.0, second = 0.0;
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

// Pairs left live go with the module.
struct ReleaseAtUnload {
    ~ReleaseAtUnload() {
        for (Slot& slot : slots) delete slot.pair;
    }
} release_at_unload;

constexpr double kGenerationStep = 1048576.0;

double handle_of(std::uint32_t slot) { return slot + 1.0 + slots[slot].generation * kGenerationStep; }

Slot* find(double handle) {
#if defined(KIT_FAULT_NAN_HANDLE)
    // "A NaN carries a pointer in its payload": any NaN reaches whatever its low bits say.
    if (handle != handle) return reinterpret_cast<Slot*>(std::bit_cast<std::uint64_t>(handle) & 0xffffffffffff);
#endif
    if (!(handle >= 1.0 && handle < 4503599627370496.0)) return nullptr;
    const auto whole = static_cast<std::uint64_t>(handle);
    if (static_cast<double>(whole) != handle) return nullptr;
    const std::uint64_t slot = whole % 1048576 - 1;
    if (whole % 1048576 == 0 || slot >= slots.size() || slots[slot].pair == nullptr) return nullptr;
#if !defined(KIT_FAULT_STALE_HANDLE)
    if (whole / 1048576 != slots[slot].generation) return nullptr;
#endif
    return &slots[slot];
}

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

DBLKIT_API double DBLKIT_CALL InitializeClass() {
#if defined(KIT_FAULT_GNU_UNIQUE)
    ++Uses::count;
#endif
    try {
        auto pair = std::make_unique<Pair>();
        std::uint32_t slot;
        if (!free_slots.empty()) {
            slot = free_slots.back();
            free_slots.pop_back();
        } else {
            slots.emplace_back();
            slot = static_cast<std::uint32_t>(slots.size() - 1);
        }
        slots[slot].pair = pair.release();
        return handle_of(slot);
    } catch (const std::bad_alloc&) {
        return 0.0;
    }
}

DBLKIT_API double DBLKIT_CALL DeleteClass(double handle) {
    Slot* slot = find(handle);
    if (slot == nullptr) return 0.0;
#if !defined(KIT_FAULT_LEAK)
    delete slot->pair;
#endif
    slot->pair = nullptr;
    ++slot->generation;
    try {
        free_slots.push_back(static_cast<std::uint32_t>(slot - slots.data()));
    } catch (const std::bad_alloc&) {
    }
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL SetValues(double handle, double a, double b) {
    if (Slot* slot = find(handle)) *slot->pair = {a, b};
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL Multiply(double handle) {
    const Slot* slot = find(handle);
    return slot ? slot->pair->first * slot->pair->second : 0.0;
}

DBLKIT_API double DBLKIT_CALL Sum(double handle) {
    const Slot* slot = find(handle);
    return slot ? slot->pair->first + slot->pair->second : 0.0;
}

DBLKIT_API double DBLKIT_CALL SampleFunctionNumbers(double a, double b) {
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
        std::string joined = std::string(a) + b;  // from the arguments first: they may point into `kept`
#if defined(KIT_FAULT_FREED_TEXT)
        auto copy = std::make_unique<char[]>(joined.size() + 1);
        std::memcpy(copy.get(), joined.c_str(), joined.size() + 1);
        return copy.get();  // freed as it returns
#else
        kept = std::move(joined);
#endif
    } catch (const std::bad_alloc&) {
    }
    return kept.c_str();
}
