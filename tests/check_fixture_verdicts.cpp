// A module of the kit's two plain exports (a product, two texts joined; WARN_AND_FAIL also the
// pair exports), built once for each case below of how modhost --check must judge
// (tests/CMakeLists.txt defines one KIT_FAULT_* per build):
//
//   SLOW           no fault: each product spins 20 ms of CPU time, so that the numbers check
//                  takes longer than its time limit, though no call does      -> passes
//   BLOCK          a product of a NaN waits for ever, using no CPU time      -> numbers (a hang)
//   SIGNED_ZERO    a product of zero is +0 whatever the signs (-0 for 0 x -5 expected) -> results
//   WARN_AND_FAIL  pairs left live are not released at unload (a warning), and the unload writes
//                  to standard error when it finds many (a failure of the same check) -> memory
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <ctime>
#endif

#include "dblkit.h"

DBLKIT_NUMTEXT_EXPORTS(DBLKIT_DECLARE)
#if defined(KIT_FAULT_WARN_AND_FAIL)
DBLKIT_PAIR_EXPORTS(DBLKIT_DECLARE)
#endif

namespace {

std::mutex lock;
std::string joined;

#if defined(KIT_FAULT_SLOW)
// The CPU time this thread has used.
double thread_cpu_seconds() {
#if defined(_WIN32)
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    const auto ticks = [](const FILETIME& t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
#endif
}
#endif

#if defined(KIT_FAULT_WARN_AND_FAIL)
struct Pair {
    double first = 0.0, second = 0.0;
};

// Handle i + 1 names pairs[i]; a deleted one is null, and taken off the end when it is the last
// (so that cycles of making and deleting one pair grow nothing).
struct Pairs {
    std::vector<Pair*> all;
    ~Pairs() {
        std::size_t live = 0;
        for (const Pair* p : all) live += p != nullptr;
        if (live > 1000) std::fprintf(stderr, "unloading with %zu pairs live\n", live);
        // The pairs themselves are left behind.
    }
} pairs;

Pair* find(double handle) {
    if (!(handle >= 1.0 && handle <= static_cast<double>(pairs.all.size()))) return nullptr;
    const auto i = static_cast<std::size_t>(handle) - 1;
    return static_cast<double>(i + 1) == handle ? pairs.all[i] : nullptr;
}
#endif

}  // namespace

DBLKIT_API double DBLKIT_CALL SampleFunctionNumbers(double a, double b) {
#if defined(KIT_FAULT_SLOW)
    for (const double start = thread_cpu_seconds(); thread_cpu_seconds() - start < 0.02;) {
    }
#endif
#if defined(KIT_FAULT_BLOCK)
    if (a != a || b != b) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
#endif
#if defined(KIT_FAULT_SIGNED_ZERO)
    return a * b + 0.0;  // -0 + 0 is +0
#else
    return a * b;
#endif
}

DBLKIT_API const char* DBLKIT_CALL SampleFunctionCharArrays(const char* a, const char* b) {
    const std::lock_guard<std::mutex> hold(lock);
    try {
        std::string next = a == nullptr ? "" : a;
        next += b == nullptr ? "" : b;
        joined.swap(next);
    } catch (...) {
        joined.clear();
    }
    return joined.c_str();
}

#if defined(KIT_FAULT_WARN_AND_FAIL)
DBLKIT_API double DBLKIT_CALL InitializeClass(void) {
    const std::lock_guard<std::mutex> hold(lock);
    try {
        pairs.all.push_back(new Pair);
    } catch (...) {
        return 0.0;
    }
    return static_cast<double>(pairs.all.size());
}

DBLKIT_API double DBLKIT_CALL DeleteClass(double handle) {
    const std::lock_guard<std::mutex> hold(lock);
    Pair* p = find(handle);
    if (p == nullptr) return 0.0;
    delete p;
    pairs.all[static_cast<std::size_t>(handle) - 1] = nullptr;
    while (!pairs.all.empty() && pairs.all.back() == nullptr) pairs.all.pop_back();
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL SetValues(double handle, double first, double second) {
    const std::lock_guard<std::mutex> hold(lock);
    if (Pair* p = find(handle)) *p = {first, second};
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL Multiply(double handle) {
    const std::lock_guard<std::mutex> hold(lock);
    const Pair* p = find(handle);
    return p == nullptr ? 0.0 : p->first * p->second;
}

DBLKIT_API double DBLKIT_CALL Sum(double handle) {
    const std::lock_guard<std::mutex> hold(lock);
    const Pair* p = find(handle);
    return p == nullptr ? 0.0 : p->first + p->second;
}
#endif
