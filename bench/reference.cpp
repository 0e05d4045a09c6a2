// The benchmark's own reference exports, loaded and called the same way as the kit's modules:
//   Limit*    the least a pair module can do: new/delete, the handle is the address bits, no check;
//   Map*      what a user might write instead of pairslots: a hash map from id to pair, free list;
//   Cas*      the least a pair safe for concurrent writes and reads costs without per-thread
//             bookkeeping: Limit's pair with a sequence word; a write claims it with one
//             compare-and-swap and releases it with a store, a read is validated seqlock-style,
//             a delete claims it the same way (so it waits for a write under way) and frees it;
//   LimitConcat  one reserve, two appends and a move of a std::string;
//   CopyConcat   memcpy of the same bytes into storage that is already there.
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "dblkit.h"
#include "value_pair.h"

namespace {

ValuePair* limit_pair(double handle) {
    return reinterpret_cast<ValuePair*>(static_cast<std::uintptr_t>(std::bit_cast<std::uint64_t>(handle)));
}

std::unordered_map<std::uint32_t, ValuePair*> map_pairs;
std::vector<std::uint32_t> map_free_ids;
std::uint32_t map_next_id = 0;

ValuePair* map_find(double handle) {
    const auto found = map_pairs.find(static_cast<std::uint32_t>(handle));
    return found == map_pairs.end() ? nullptr : found->second;
}

std::string kept_text;
std::vector<char> copy_buffer;

}  // namespace

DBLKIT_API double DBLKIT_CALL LimitInitializeClass() {
    return std::bit_cast<double>(std::uint64_t{reinterpret_cast<std::uintptr_t>(new ValuePair{})});
}
DBLKIT_API double DBLKIT_CALL LimitDeleteClass(double handle) {
    delete limit_pair(handle);
    return 0.0;
}
DBLKIT_API double DBLKIT_CALL LimitSetValues(double handle, double a, double b) {
    ValuePair* pair = limit_pair(handle);
    pair->first = a;
    pair->second = b;
    return 0.0;
}
DBLKIT_API double DBLKIT_CALL LimitMultiply(double handle) {
    const ValuePair* pair = limit_pair(handle);
    return pair->second * pair->first;
}

DBLKIT_API double DBLKIT_CALL MapInitializeClass() {
    std::uint32_t id = map_next_id;
    if (map_free_ids.empty()) {
        ++map_next_id;
    } else {
        id = map_free_ids.back();
        map_free_ids.pop_back();
    }
    map_pairs[id] = new ValuePair{};
    return id;
}
DBLKIT_API double DBLKIT_CALL MapDeleteClass(double handle) {
    const auto found = map_pairs.find(static_cast<std::uint32_t>(handle));
    if (found != map_pairs.end()) {
        delete found->second;
        map_free_ids.push_back(found->first);
        map_pairs.erase(found);
    }
    return 0.0;
}
DBLKIT_API double DBLKIT_CALL MapSetValues(double handle, double a, double b) {
    if (ValuePair* pair = map_find(handle)) {
        pair->first = a;
        pair->second = b;
    }
    return 0.0;
}
DBLKIT_API double DBLKIT_CALL MapMultiply(double handle) {
    const ValuePair* pair = map_find(handle);
    return pair ? pair->second * pair->first : 0.0;
}

namespace {

struct CasPair {
    std::atomic<std::uint64_t> sequence{0};  // odd while a write is under way
    double values[2] = {0.0, 0.0};           // reached only through std::atomic_ref
};

CasPair* cas_pair(double handle) {
    return reinterpret_cast<CasPair*>(static_cast<std::uintptr_t>(std::bit_cast<std::uint64_t>(handle)));
}

// Waits until no write is under way, then claims the pair with one compare-and-swap; the sequence
// before the claim.
std::uint64_t cas_claim(CasPair* pair) {
    std::uint64_t sequence = pair->sequence.load(std::memory_order_relaxed);
    while ((sequence & 1) != 0 || !pair->sequence.compare_exchange_weak(sequence, sequence + 1, std::memory_order_acquire,
                                                                         std::memory_order_relaxed)) {
        sequence = pair->sequence.load(std::memory_order_relaxed);
    }
    return sequence;
}

}  // namespace

DBLKIT_API double DBLKIT_CALL CasInitializeClass() {
    return std::bit_cast<double>(std::uint64_t{reinterpret_cast<std::uintptr_t>(new CasPair)});
}
DBLKIT_API double DBLKIT_CALL CasDeleteClass(double handle) {
    CasPair* pair = cas_pair(handle);
    cas_claim(pair);
    delete pair;
    return 0.0;
}
DBLKIT_API double DBLKIT_CALL CasSetValues(double handle, double a, double b) {
    CasPair* pair = cas_pair(handle);
    const std::uint64_t sequence = cas_claim(pair);
    std::atomic_thread_fence(std::memory_order_release);
    std::atomic_ref<double>(pair->values[0]).store(a, std::memory_order_relaxed);
    std::atomic_ref<double>(pair->values[1]).store(b, std::memory_order_relaxed);
    pair->sequence.store(sequence + 2, std::memory_order_release);
    return 0.0;
}
DBLKIT_API double DBLKIT_CALL CasMultiply(double handle) {
    CasPair* pair = cas_pair(handle);
    for (;;) {
        const std::uint64_t sequence = pair->sequence.load(std::memory_order_acquire);
        const double first = std::atomic_ref<double>(pair->values[0]).load(std::memory_order_relaxed);
        const double second = std::atomic_ref<double>(pair->values[1]).load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((sequence & 1) == 0 && pair->sequence.load(std::memory_order_relaxed) == sequence) return second * first;
    }
}

DBLKIT_API const char* DBLKIT_CALL LimitConcat(const char* a, const char* b) {
    const std::size_t length_a = std::strlen(a), length_b = std::strlen(b);
    std::string result;
    result.reserve(length_a + length_b);
    result.append(a, length_a);
    result.append(b, length_b);
    kept_text = std::move(result);
    return kept_text.c_str();
}

DBLKIT_API const char* DBLKIT_CALL CopyConcat(const char* a, const char* b) {
    const std::size_t length_a = std::strlen(a), length_b = std::strlen(b);
    if (copy_buffer.size() < length_a + length_b + 1) copy_buffer.resize(length_a + length_b + 1);
    std::memcpy(copy_buffer.data(), a, length_a);
    std::memcpy(copy_buffer.data() + length_a, b, length_b);
    copy_buffer[length_a + length_b] = '\0';
    return copy_buffer.data();
}
