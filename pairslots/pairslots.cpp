// pairslots: value pairs named by small reusable ids. Every export checks its id; ids of deleted
// pairs are handed out again, the last freed first.
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "handle_reading.h"
#include "dblkit.h"
#include "value_pair.h"

DBLKIT_PAIR_EXPORTS(DBLKIT_DECLARE)

// Marks the rare path that grows the table, so that it stays out of line.
#if defined(_MSC_VER)
#define PAIRSLOTS_RARE __declspec(noinline)
#else
#define PAIRSLOTS_RARE __attribute__((noinline, cold))
#endif

namespace {

// A growable array of plain values that never throws: growth reports failure instead, so that the
// caller can leave the registry as it was. Its destructor is trivial: release() frees the items.
template <class T>
class PlainArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    constexpr PlainArray() = default;
    PlainArray(const PlainArray&) = delete;
    PlainArray& operator=(const PlainArray&) = delete;

    // Frees the items and leaves the array empty, with no room.
    void release() {
        T* items = items_;
        items_ = nullptr;
        size_ = capacity_ = 0;
        ::operator delete(items);
    }

    std::uint32_t size() const { return size_; }
    T& operator[](std::uint32_t i) { return items_[i]; }

    // Makes room for at least `wanted` items; false (and nothing changed) if memory runs out.
    bool reserve(std::uint32_t wanted) { return wanted <= capacity_ || grow(wanted); }

    void push_back(T item) { items_[size_++] = item; }  // the caller has reserved room
    T pop_back() { return items_[--size_]; }

private:
    PAIRSLOTS_RARE bool grow(std::uint32_t wanted) {
        std::uint32_t grown = capacity_ < 8 ? 8 : capacity_ + capacity_ / 2;
        if (grown < wanted || grown < capacity_) grown = wanted;
        if (grown > SIZE_MAX / sizeof(T)) return false;  // more bytes than a 32-bit build can count
        T* items = static_cast<T*>(::operator new(sizeof(T) * std::size_t{grown}, std::nothrow));
        if (items == nullptr) return false;
        if (size_ != 0) std::memcpy(items, items_, sizeof(T) * size_);
        ::operator delete(items_);
        items_ = items;
        capacity_ = grown;
        return true;
    }

    T* items_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

// The registry. A slot is null when its pair was deleted; its id then stands on freeIds.
// freeIds always has room for every slot, so DeleteClass never needs memory.
//
// The registry itself is never destroyed: a host may call an export from a static destructor of
// its own that runs after this module's (at exit, an object made before the module was loaded).
// The guard releases the arrays when the module's objects go and leaves them empty, so every id
// names nothing from then on, and `released` keeps InitializeClass from growing them again.
PlainArray<ValuePair*> slots;
PlainArray<std::uint32_t> freeIds;
bool released = false;

struct ReleaseAtUnload {
    ~ReleaseAtUnload() {
        released = true;
        slots.release();
        freeIds.release();
    }
} release_at_unload;

// Returned when InitializeClass cannot get memory: no id ever reaches it, so it names no pair.
constexpr std::uint32_t kNoPairId = UINT32_MAX;

std::uint32_t read_id(double handle) { return static_cast<std::uint32_t>(handle_integer(handle)); }

ValuePair* find_pair(double handle) {
    const std::uint32_t id = read_id(handle);
    return id < slots.size() ? slots[id] : nullptr;
}

// Grows the table by one slot for a new pair. Kept apart from InitializeClass, whose usual path
// (reusing a free id) then stays short.
PAIRSLOTS_RARE double append_pair() {
    const std::uint32_t id = slots.size();
    if (released || id == kNoPairId || !slots.reserve(id + 1) || !freeIds.reserve(id + 1)) return kNoPairId;
    ValuePair* pair = new_value_pair();
    if (pair == nullptr) return kNoPairId;
    slots.push_back(pair);
    return id;
}

}  // namespace

DBLKIT_API double DBLKIT_CALL InitializeClass() {
    if (freeIds.size() == 0) return append_pair();
    ValuePair* pair = new_value_pair();
    if (pair == nullptr) return kNoPairId;
    const std::uint32_t id = freeIds.pop_back();
    slots[id] = pair;
    return id;
}

DBLKIT_API double DBLKIT_CALL DeleteClass(double handle) {
    const std::uint32_t id = read_id(handle);
    if (id < slots.size() && slots[id] != nullptr) {
        ValuePair* pair = slots[id];
        slots[id] = nullptr;
        freeIds.push_back(id);
        delete pair;
    }
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL SetValues(double handle, double a, double b) {
    if (ValuePair* pair = find_pair(handle)) {
        pair->first = a;
        pair->second = b;
    }
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL Multiply(double handle) {
    const ValuePair* pair = find_pair(handle);
    return pair ? pair->second * pair->first : 0.0;
}

DBLKIT_API double DBLKIT_CALL Sum(double handle) {
    const ValuePair* pair = find_pair(handle);
    return pair ? pair->second + pair->first : 0.0;
}
