// A pair module of a design other than the kit's: a std::unordered_map from handle to pair behind
// a mutex, and handles counted up from 1 and never reused (a deleted handle names nothing for
// good). It also exports PairCount, which its build lists without a signature: the check names
// it as not checked. Correct: it must pass modhost --check --threads --strict.
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

#include "dblkit.h"

DBLKIT_PAIR_EXPORTS(DBLKIT_DECLARE)
DBLKIT_API double DBLKIT_CALL PairCount();

namespace {

struct Pair {
    double first = 0.0, second = 0.0;
};

std::mutex lock;
std::unordered_map<std::uint64_t, Pair> pairs;  // pairs left live go with the module
std::uint64_t last = 0;

// A handle names a pair only as the exact whole number it was given as.
bool key_of(double handle, std::uint64_t& key) {
    if (!(handle >= 1.0 && handle <= static_cast<double>(last))) return false;
    key = static_cast<std::uint64_t>(handle);
    return static_cast<double>(key) == handle;
}

Pair* find(double handle) {
    std::uint64_t key = 0;
    if (!key_of(handle, key)) return nullptr;
    const auto at = pairs.find(key);
    return at == pairs.end() ? nullptr : &at->second;
}

}  // namespace

DBLKIT_API double DBLKIT_CALL InitializeClass() {
    const std::lock_guard guard(lock);
    if (last >= (std::uint64_t{1} << 53)) return 0.0;  // every whole double used once
    try {
        pairs.emplace(last + 1, Pair{});
    } catch (const std::bad_alloc&) {
        return 0.0;
    }
    return static_cast<double>(++last);
}

DBLKIT_API double DBLKIT_CALL DeleteClass(double handle) {
    const std::lock_guard guard(lock);
    std::uint64_t key = 0;
    if (key_of(handle, key)) pairs.erase(key);
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL SetValues(double handle, double a, double b) {
    const std::lock_guard guard(lock);
    if (Pair* pair = find(handle)) *pair = {a, b};
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL Multiply(double handle) {
    const std::lock_guard guard(lock);
    const Pair* pair = find(handle);
    return pair ? pair->first * pair->second : 0.0;
}

DBLKIT_API double DBLKIT_CALL Sum(double handle) {
    const std::lock_guard guard(lock);
    const Pair* pair = find(handle);
    return pair ? pair->first + pair->second : 0.0;
}

DBLKIT_API double DBLKIT_CALL PairCount() {
    const std::lock_guard guard(lock);
    return static_cast<double>(pairs.size());
}
