// Modules with handles of their own kinds, declared with --sig roles, for the handles and
// sequences checks; one design a define, each with at most one fault.
//
//   (plain)        a table of slots with generation handles, two kinds: vec (VecNew:d>[vec],
//                  VecPush:[vec]d>d, VecSum:[vec]>d, VecFree:~[vec]>d) and tag (TagNew:s>[tag],
//                  TagName:[tag]>s, TagRename:[tag]s>d, TagFree:~[tag]>d). Correct: its maker
//                  takes an argument (a capacity hint).
//     KIT_FAULT_GEN8       the generation kept in 8 bits: after 256 reuses of a slot a handle
//                          comes back, and a stale copy names the new vec
//     KIT_FAULT_SLOTS1024  the handle keeps 10 bits of the slot, so past 1,024 slots a handle
//                          names an earlier slot
//     KIT_FAULT_REVIVE     VecPush grows a vec whose storage is gone, a freed vec's too: the write
//                          brings the freed vec back
//     KIT_FAULT_VEC_LEAK   VecFree forgets the vec's values
//     KIT_FAULT_PER_THREAD a table of vecs per thread: a vec made on one thread is not found on another
//   KIT_SORTED     vecs in an array sorted by handle (handles never reused), found by binary search.
//     KIT_FAULT_NAN_WRITE  VecPush's own search takes "neither below nor above" as found: a NaN
//                          handle writes into a live vec (the readers' search is right)
//     KIT_FAULT_SALTED     a new vec starts with a value from rand(), whose state is the
//                          process's: a fresh load of the module does not start it again
//   KIT_ADDRESSES  a vec's handle is the address of its block, checked to be a block that holds a
//                  vec by a magic number in it.
//     KIT_FAULT_STALE_FREED  (the design's fault) a freed block keeps its magic number: an ended
//                          handle reads and writes freed memory, and once the block is reused,
//                          names the new vec
//   KIT_PAIRS      the kit's five pair exports on the slot table, each pair keeping its sum
//                  (built only with its fault).
//     KIT_FAULT_STALE_SUM  SetValues stores the sum before it checks the handle: a stale write
//                          changes Sum of a later pair, and not Multiply
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "address_handles.h"
#include "dblkit.h"

namespace {

// Generation handles: generation * 2^24 + slot + 1, a whole number below 2^53. The generation
// counts the ends of the slot's objects; a slot whose generation would overflow is retired.
//
//   bits of the integer   52 .. 24      23 .. 0
//   field                 generation    slot + 1
#if defined(KIT_FAULT_GEN8)
constexpr std::uint64_t kGenerations = 1u << 8;
#else
constexpr std::uint64_t kGenerations = 1u << 29;
#endif
#if defined(KIT_FAULT_SLOTS1024)
constexpr std::uint64_t kSlotMask = 1023;
#else
constexpr std::uint64_t kSlotMask = 0xffffff;
#endif

template <class T>
class Table {
public:
    double make(const T& value) {
        std::uint32_t slot;
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
        } else {
            if (slots_.size() >= (1u << 24) - 1) return 0.0;
            slot = static_cast<std::uint32_t>(slots_.size());
            slots_.push_back({});
        }
        Slot& s = slots_[slot];
        s.value = value;
        s.live = true;
        return static_cast<double>((s.generation % kGenerations) << 24 | ((slot & kSlotMask) + 1));
    }
    // The live object `handle` names, or null.
    T* find(double handle) {
        Slot* s = slot_of(handle);
        return s != nullptr && s->live && s->generation % kGenerations == generation_of(handle) ? &s->value : nullptr;
    }
    bool end(double handle) {
        Slot* s = slot_of(handle);
        if (find(handle) == nullptr) return false;
        s->live = false;
        ++s->generation;
        if (s->generation < (1u << 29) - 1) free_.push_back(static_cast<std::uint32_t>(s - slots_.data()));
        return true;
    }
    // Whatever is in the slot `handle` names, live or not, of any generation.
    T* in_slot(double handle) {
        Slot* s = slot_of(handle);
        return s != nullptr ? &s->value : nullptr;
    }
    // The object `handle` named, once ended, taken as live again (its slot no longer free).
    T* revive(double handle) {
        Slot* s = slot_of(handle);
        if (s == nullptr || s->live || (s->generation + kGenerations - 1) % kGenerations != generation_of(handle)) return nullptr;
        s->live = true;
        --s->generation;
        free_.erase(std::find(free_.begin(), free_.end(), static_cast<std::uint32_t>(s - slots_.data())));
        return &s->value;
    }

private:
    struct Slot {
        T value{};
        std::uint64_t generation = 0;
        bool live = false;
    };
    static std::uint64_t generation_of(double handle) { return static_cast<std::uint64_t>(handle) >> 24; }
    Slot* slot_of(double handle) {
        if (!(handle >= 1.0 && handle < 9007199254740992.0) || handle != std::floor(handle)) return nullptr;
        const std::uint64_t slot = (static_cast<std::uint64_t>(handle) & 0xffffff) - 1;
        return slot < slots_.size() ? &slots_[static_cast<std::size_t>(slot)] : nullptr;
    }

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;  // the last freed first
};

// A capacity hint within reason, else a small one.
std::size_t capacity_of(double hint) { return hint >= 1.0 && hint <= 1e6 ? static_cast<std::size_t>(hint) : 4; }

}  // namespace

#if defined(KIT_PAIRS)

DBLKIT_PAIR_EXPORTS(DBLKIT_DECLARE)

namespace {
struct Pair {
    double first, second, sum;
};
Table<Pair> pairs;
}  // namespace

DBLKIT_API double DBLKIT_CALL InitializeClass(void) { return pairs.make({0.0, 0.0, 0.0}); }
DBLKIT_API double DBLKIT_CALL DeleteClass(double handle) { return pairs.end(handle) ? 0.0 : -1.0; }
DBLKIT_API double DBLKIT_CALL SetValues(double handle, double a, double b) {
#if defined(KIT_FAULT_STALE_SUM)
    if (Pair* p = pairs.in_slot(handle)) {
        p->sum = a + b;  // meant to be after the check below
        if (pairs.find(handle) == nullptr) return -1.0;
        p->first = a;
        p->second = b;
        return 0.0;
    }
    return -1.0;
#else
    Pair* p = pairs.find(handle);
    if (p == nullptr) return -1.0;
    *p = {a, b, a + b};
    return 0.0;
#endif
}
DBLKIT_API double DBLKIT_CALL Multiply(double handle) {
    const Pair* p = pairs.find(handle);
    return p ? p->first * p->second : 0.0;
}
DBLKIT_API double DBLKIT_CALL Sum(double handle) {
    const Pair* p = pairs.find(handle);
    return p ? p->sum : 0.0;
}

#else  // the vec exports, in each design; the tag exports in the plain one

extern "C" {
DBLKIT_API double DBLKIT_CALL VecNew(double capacity);
DBLKIT_API double DBLKIT_CALL VecPush(double vec, double value);
DBLKIT_API double DBLKIT_CALL VecSum(double vec);
DBLKIT_API double DBLKIT_CALL VecFree(double vec);
}

#if defined(KIT_SORTED)

namespace {
struct Vec {
    double handle;
    std::vector<double> values;
    bool live;
};
// Sorted by handle: a new one has the largest yet. An ended vec stays in place until half are
// ended, then they all go at once (so that an end costs no move of the others).
std::vector<Vec> vecs;
std::size_t ended = 0;
double last_handle = 0.0;

Vec* search(double handle) {
    std::size_t low = 0, high = vecs.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (handle < vecs[middle].handle) {
            high = middle;
        } else if (handle > vecs[middle].handle) {
            low = middle + 1;
        } else {
            return handle == vecs[middle].handle && vecs[middle].live ? &vecs[middle] : nullptr;
        }
    }
    return nullptr;
}
}  // namespace

DBLKIT_API double DBLKIT_CALL VecNew(double capacity) {
    Vec vec{last_handle += 1.0, {}, true};
    vec.values.reserve(capacity_of(capacity));
#if defined(KIT_FAULT_SALTED)
    vec.values.push_back(std::rand() % 100);
#endif
    vecs.push_back(std::move(vec));
    return last_handle;
}
DBLKIT_API double DBLKIT_CALL VecPush(double handle, double value) {
#if defined(KIT_FAULT_NAN_WRITE)
    // Its own copy of the search, for speed.
    Vec* vec = nullptr;
    for (std::size_t low = 0, high = vecs.size(); low < high && vec == nullptr;) {
        const std::size_t middle = low + (high - low) / 2;
        if (handle < vecs[middle].handle) {
            high = middle;
        } else if (handle > vecs[middle].handle) {
            low = middle + 1;
        } else {
            vec = &vecs[middle];
        }
    }
#else
    Vec* vec = search(handle);
#endif
    if (vec == nullptr || !vec->live) return -1.0;
    vec->values.push_back(value);
    return static_cast<double>(vec->values.size());
}
DBLKIT_API double DBLKIT_CALL VecSum(double handle) {
    const Vec* vec = search(handle);
    double sum = 0.0;
    if (vec != nullptr) {
        for (double v : vec->values) sum += v;
    }
    return sum;
}
DBLKIT_API double DBLKIT_CALL VecFree(double handle) {
    Vec* vec = search(handle);
    if (vec == nullptr) return -1.0;
    vec->live = false;
    std::vector<double>().swap(vec->values);
    if (++ended > vecs.size() / 2) {
        std::erase_if(vecs, [](const Vec& v) { return !v.live; });
        ended = 0;
    }
    return 0.0;
}

#elif defined(KIT_ADDRESSES)

namespace {
constexpr std::uint64_t kMagic = 0x5645435645435645u;
struct Vec {
    std::uint64_t magic;
    double sum;
    Vec* next_free;
};
// The vecs' blocks, the last freed given out first.
Vec blocks[1 << 17];
std::size_t blocks_used = 0;
Vec* free_blocks = nullptr;

// A handle is the block's address, checked to be one of the blocks and to hold a vec.
Vec* vec_of(double handle) {
    const std::uintptr_t address = number_handle_address(handle);
    const auto first = reinterpret_cast<std::uintptr_t>(blocks);
    if (address < first || address >= first + sizeof blocks || (address - first) % sizeof(Vec) != 0) return nullptr;
    Vec* vec = &blocks[(address - first) / sizeof(Vec)];
    return vec->magic == kMagic ? vec : nullptr;
}
}  // namespace

DBLKIT_API double DBLKIT_CALL VecNew(double) {
    Vec* vec = free_blocks;
    if (vec != nullptr) {
        free_blocks = vec->next_free;
    } else if (blocks_used < std::size(blocks)) {
        vec = &blocks[blocks_used++];
    } else {
        return 0.0;
    }
    *vec = {kMagic, 0.0, nullptr};
    return number_handle(reinterpret_cast<std::uintptr_t>(vec));
}
DBLKIT_API double DBLKIT_CALL VecPush(double handle, double value) {
    Vec* vec = vec_of(handle);
    return vec ? vec->sum += value : -1.0;
}
DBLKIT_API double DBLKIT_CALL VecSum(double handle) {
    const Vec* vec = vec_of(handle);
    return vec ? vec->sum : 0.0;
}
DBLKIT_API double DBLKIT_CALL VecFree(double handle) {
    Vec* vec = vec_of(handle);
    if (vec == nullptr) return -1.0;
    vec->next_free = free_blocks;  // the magic left as it was: a freed block still reads as a vec
    free_blocks = vec;
    return 0.0;
}

#else  // the slot table

extern "C" {
DBLKIT_API double DBLKIT_CALL TagNew(const char* name);
DBLKIT_API const char* DBLKIT_CALL TagName(double tag);
DBLKIT_API double DBLKIT_CALL TagRename(double tag, const char* name);
DBLKIT_API double DBLKIT_CALL TagFree(double tag);
}

namespace {
struct Vec {
    double* values;  // null once freed
    std::size_t count, capacity;
};
#if defined(KIT_FAULT_PER_THREAD)
thread_local  // "a table per thread needs no lock"
#endif
    Table<Vec> vecs;
Table<std::string> tags;

// Out of line in every build, as a Debug build keeps it: what it allocates has a function of the
// module's own above the export that made or took the object, on its stack.
[[gnu::noinline]] bool grow(Vec& vec) {
    const std::size_t capacity = std::max<std::size_t>(4, vec.capacity * 2);
    auto* values = static_cast<double*>(std::realloc(vec.values, capacity * sizeof(double)));
    if (values == nullptr) return false;
    vec.values = values;
    vec.capacity = capacity;
    return true;
}
}  // namespace

DBLKIT_API double DBLKIT_CALL VecNew(double capacity) {
    Vec vec{nullptr, 0, 0};
    vec.values = static_cast<double*>(std::malloc(capacity_of(capacity) * sizeof(double)));
    if (vec.values == nullptr) return 0.0;
    vec.capacity = capacity_of(capacity);
    const double handle = vecs.make(vec);
    if (handle == 0.0) std::free(vec.values);
    return handle;
}
DBLKIT_API double DBLKIT_CALL VecPush(double handle, double value) {
    Vec* vec = vecs.find(handle);
#if defined(KIT_FAULT_REVIVE)
    if (vec == nullptr) vec = vecs.revive(handle);  // "a vec without storage gets some": a freed one too
#endif
    if (vec == nullptr || (vec->count == vec->capacity && !grow(*vec))) return -1.0;
    vec->values[vec->count++] = value;
    return static_cast<double>(vec->count);
}
DBLKIT_API double DBLKIT_CALL VecSum(double handle) {
    const Vec* vec = vecs.find(handle);
    double sum = 0.0;
    for (std::size_t i = 0; vec != nullptr && i < vec->count; ++i) sum += vec->values[i];
    return sum;
}
DBLKIT_API double DBLKIT_CALL VecFree(double handle) {
    Vec* vec = vecs.find(handle);
    if (vec == nullptr) return -1.0;
#if !defined(KIT_FAULT_VEC_LEAK)
    std::free(vec->values);
#endif
    *vec = {nullptr, 0, 0};
    vecs.end(handle);
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL TagNew(const char* name) { return tags.make(name ? name : ""); }
DBLKIT_API const char* DBLKIT_CALL TagName(double handle) {
    const std::string* name = tags.find(handle);
    return name ? name->c_str() : "";
}
DBLKIT_API double DBLKIT_CALL TagRename(double handle, const char* name) {
    std::string* tag = tags.find(handle);
    if (tag == nullptr) return -1.0;
    std::string copy = name ? name : "";  // the name may be this tag's own, from TagName
    tag->swap(copy);
    return 0.0;
}
DBLKIT_API double DBLKIT_CALL TagFree(double handle) {
    std::string* tag = tags.find(handle);
    if (tag == nullptr) return -1.0;
    std::string().swap(*tag);
    tags.end(handle);
    return 0.0;
}

#endif
#endif
