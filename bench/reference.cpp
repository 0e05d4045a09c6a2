// The benchmark's own reference exports, loaded and called the same way as the kit's modules:
//   Limit*    the least a pair module can do: new/delete, the handle is the address bits, no check;
//   Map*      what a user might write instead of pairslots: a hash map from id to pair, free list;
//   LimitConcat  one reserve, two appends and a move of a std::string;
//   CopyConcat   memcpy of the same bytes into storage that is already there.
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
