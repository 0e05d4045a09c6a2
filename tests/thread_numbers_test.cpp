// Threads past the registry's thread numbers: they create through the one shared heap, under its
// lock, all at once. registry_probe_crowd is the registry probe with 2 thread numbers instead of
// 4096 (so that a few threads are past them) and the test build's checks: a plain word written in
// each pop from the shared heap, which ThreadSanitizer reports if the lock does not order one
// holder before the next, and a pause in that pop between reading the top and moving it, so that
// without the lock two threads take the same slot.
#include <atomic>
#include <random>

#include "kit_test.h"
#include "registry_probe_exports.h"
#include "stress_threads.h"

namespace {

// 8 threads at once, 6 of them past the 2 numbers: each keeps 8 counters of values of its own,
// reads them back and frees them, 12 times. A slot handed to two threads shows as a counter
// holding another thread's value (or as a handle made twice, one of whose deletes then fails).
TEST(ThreadNumbers, ThreadsPastTheNumbersCreateAtOnce) {
    HostModule module;
    CounterExports counter;
    ASSERT_TRUE(module.open(HostModule::beside_executable("registry_probe_crowd"))) << module.error();
    ASSERT_TRUE(counter.bind(module)) << module.error();
    constexpr int kThreads = 8, kRounds = 12, kKept = 8;
    std::atomic<long> wrong{0}, none{0};
    run_threads(kThreads, 5u, [&](int t, std::mt19937&) {
        for (int round = 0; round < kRounds; ++round) {
            double kept[kKept];
            for (int i = 0; i < kKept; ++i) {
                kept[i] = counter.CounterNew();
                if (kept[i] == 0.0) ++none;
                counter.CounterSet(kept[i], static_cast<double>(1000 * t + i));
            }
            for (int i = 0; i < kKept; ++i) {
                if (counter.CounterCount(kept[i]) != static_cast<double>(1000 * t + i)) ++wrong;
            }
            for (double h : kept) counter.CounterFree(h);
        }
    });
    EXPECT_EQ(wrong.load(), 0) << "counters holding another thread's values: slots handed out twice";
    EXPECT_EQ(none.load(), 0);
}

}  // namespace
