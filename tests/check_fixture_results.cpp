// A module of another design than check_fixture.cpp's that keeps the kit's promises (pairs in an
// ordered map under ids that are never reused), built once for each fault below, which modhost
// --check must find (tests/CMakeLists.txt defines one KIT_FAULT_* per build; none for
// fixture_results_none):
//
//   FLOAT_PRODUCT     SampleFunctionNumbers multiplies in single precision      -> results
//   FLOAT_PAIR        a pair keeps its values in single precision (3 and 4 are exact)  -> results
//   STACK_TEXT        the joined text is returned from a local string          -> results
//   NO_TERMINATOR     the joined text is kept without its NUL                  -> results
//   LOCALE_NUMBER     the product goes through text that strtod reads back     -> locale
//   LIST              the pairs are a list searched on each call               -> cost
//   LOAD_LEAK         a table made at load that nothing releases               -> memory
//   NOTHING_CALLABLE  every export left with C++ linkage (and on ELF hidden by a version script
//                     that lists the plain names)                             -> exports
//   MISSING_SUM       Sum is not defined                                       -> exports; the
//                     pair checks say that it is missing
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "dblkit.h"

#if defined(KIT_FAULT_NOTHING_CALLABLE)
#if defined(_WIN32)
#define FIXTURE_API
#else
#define FIXTURE_API DBLKIT_EXPORT
#endif
#else
#define FIXTURE_API DBLKIT_API
DBLKIT_PAIR_EXPORTS(DBLKIT_DECLARE)
DBLKIT_NUMTEXT_EXPORTS(DBLKIT_DECLARE)
#endif

#if defined(KIT_FAULT_LOAD_LEAK)
// A table of 512 KiB, made when the module loads and held by a raw pointer that nothing deletes.
double* scaled = [] {
    auto* table = new double[65536];
    for (int i = 0; i < 65536; ++i) table[i] = i / 65536.0;
    return table;
}();
#endif

namespace {

#if defined(KIT_FAULT_FLOAT_PAIR)
using Value = float;
#else
using Value = double;
#endif

struct Pair {
    Value first = 0.0, second = 0.0;
};

// Handles are ids from kFirstId on, each used once: an old handle names nothing.
constexpr double kFirstId = 1000003.0;
std::uint64_t next_id = 0;

bool id_of(double handle, std::uint64_t& id) {
    if (!(handle >= kFirstId && handle < kFirstId + static_cast<double>(next_id))) return false;
    id = static_cast<std::uint64_t>(handle - kFirstId);
    return static_cast<double>(id) + kFirstId == handle;
}

#if defined(KIT_FAULT_LIST)
// Walked from the oldest pair on every call.
std::list<std::pair<std::uint64_t, Pair>> pairs;

Pair* find(double handle) {
    std::uint64_t id = 0;
    if (!id_of(handle, id)) return nullptr;
    for (auto& entry : pairs) {
        if (entry.first == id) return &entry.second;
    }
    return nullptr;
}
void add(std::uint64_t id) { pairs.emplace_back(id, Pair{}); }
void remove(double handle) {
    std::uint64_t id = 0;
    if (id_of(handle, id)) pairs.remove_if([&](const auto& entry) { return entry.first == id; });
}
#else
std::map<std::uint64_t, Pair> pairs;

Pair* find(double handle) {
    std::uint64_t id = 0;
    if (!id_of(handle, id)) return nullptr;
    const auto at = pairs.find(id);
    return at == pairs.end() ? nullptr : &at->second;
}
void add(std::uint64_t id) { pairs.emplace(id, Pair{}); }
void remove(double handle) {
    std::uint64_t id = 0;
    if (id_of(handle, id)) pairs.erase(id);
}
#endif

#if defined(KIT_FAULT_NO_TERMINATOR)
std::vector<char> kept;
#else
std::string kept;
#endif

}  // namespace

// No export lets an exception out: a failed allocation gives the handle 0, which names nothing.
FIXTURE_API double DBLKIT_CALL InitializeClass() {
    try {
        add(next_id);
    } catch (...) {
        return 0.0;
    }
    return kFirstId + static_cast<double>(next_id++);
}

FIXTURE_API double DBLKIT_CALL DeleteClass(double handle) {
    remove(handle);
    return 0.0;
}

FIXTURE_API double DBLKIT_CALL SetValues(double handle, double a, double b) {
    if (Pair* pair = find(handle)) *pair = {static_cast<Value>(a), static_cast<Value>(b)};
    return 0.0;
}

FIXTURE_API double DBLKIT_CALL Multiply(double handle) {
    const Pair* pair = find(handle);
    return pair ? static_cast<double>(pair->second) * pair->first : 0.0;
}

#if !defined(KIT_FAULT_MISSING_SUM)
FIXTURE_API double DBLKIT_CALL Sum(double handle) {
    const Pair* pair = find(handle);
    return pair ? static_cast<double>(pair->second) + pair->first : 0.0;
}
#endif

FIXTURE_API double DBLKIT_CALL SampleFunctionNumbers(double a, double b) {
#if defined(KIT_FAULT_FLOAT_PRODUCT)
    return static_cast<double>(static_cast<float>(a) * static_cast<float>(b));
#elif defined(KIT_FAULT_LOCALE_NUMBER)
    // "At most 17 digits": the product written out and read back, by strtod, which takes the
    // decimal separator of the C library's locale.
    char text[64];
    *std::to_chars(text, text + sizeof text - 1, a * b).ptr = '\0';
    return std::strtod(text, nullptr);
#else
    return a * b;
#endif
}

FIXTURE_API const char* DBLKIT_CALL SampleFunctionCharArrays(const char* a, const char* b) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    try {
#if defined(KIT_FAULT_STACK_TEXT)
        std::string joined = std::string(a) + b;
        return joined.c_str();  // a short text lies in this frame, a long one in freed memory
#elif defined(KIT_FAULT_NO_TERMINATOR)
        const std::size_t length_a = std::strlen(a), length_b = std::strlen(b);
        std::vector<char> joined(length_a + length_b);  // from the arguments first: they may point into `kept`
        std::memcpy(joined.data(), a, length_a);
        std::memcpy(joined.data() + length_a, b, length_b);
        kept.resize(joined.size());  // a shorter text leaves the longer one's bytes behind it
        std::memcpy(kept.data(), joined.data(), joined.size());
        return kept.data();
#else
        std::string joined = std::string(a) + b;  // from the arguments first: they may point into `kept`
        kept = std::move(joined);
#endif
    } catch (...) {
    }
#if defined(KIT_FAULT_NO_TERMINATOR)
    return kept.data();
#else
    return kept.c_str();
#endif
}
