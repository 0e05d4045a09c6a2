// Bursts: threads that create many objects at once, and other threads, which never create, that
// delete them all, again and again. Every delete lands on a list of the heap that made its slot,
// so a creator that runs dry takes a long list whole and walks it into batches for the depot:
// the slots it holds meanwhile are on no list, and the other creators, finding nothing, must not
// add blocks for them. registry_probe_shadow pauses before each batch of such a walk, so that
// the others run dry while it holds the rest, whatever the machine's load. Natively and under
// ThreadSanitizer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kit_test.h"
#include "registry_probe.h"
#include "stress_threads.h"

namespace {

struct Counters {
    double(DBLKIT_CALL* make)(void) = nullptr;
    double(DBLKIT_CALL* free)(double) = nullptr;
};

constexpr std::uint64_t kRun = 512, kBlock = 4096, kSlotMask = (std::uint64_t{1} << 24) - 1;

// Four creators make kObjects counters, a quarter each (the first time, one of them makes all);
// four other threads delete them all; and again, kRounds times. After each round the highest
// slot handed out must stay within the bound of the registry's opening comment: the objects alive
// at once (all of them, at a round's end), two runs for each creating thread, two blocks. With the walk paused, the registry that let the
// others add blocks while a walk held a list went past it by 3,000 to 31,000 slots within the
// first four rounds (natively; under ThreadSanitizer, by 3,000 in the second).
TEST(RegistryBursts, DeletesOnOtherThreadsAddNoBlocks) {
    constexpr int kCreators = 4, kDeleters = 4;
#if defined(KIT_SANITIZE_thread)
    constexpr int kRounds = 4;  // some ten times slower
    constexpr std::size_t kObjects = 40000;
#else
    constexpr int kRounds = 6;
    constexpr std::size_t kObjects = 100000;
#endif
    HostModule module;
    ASSERT_TRUE(module.open(HostModule::beside_executable("registry_probe_shadow"))) << module.error();
    Counters counter;
    counter.make = module.function<double(DBLKIT_CALL*)(void)>("CounterNew");
    counter.free = module.function<double(DBLKIT_CALL*)(double)>("CounterFree");
    ASSERT_TRUE(counter.make != nullptr && counter.free != nullptr) << module.error();

    std::vector<double> handles(kObjects);
    std::atomic<std::uint64_t> highest{0};
    std::atomic<long> failed{0};
    std::vector<std::uint64_t> highest_after(kRounds);
    SpinBarrier phase(kCreators + kDeleters);
    ::run_threads(kCreators + kDeleters, 11u, [&](int t, std::mt19937&) {
        for (int round = 0; round < kRounds; ++round) {
            // The first burst comes from one thread, so that one heap gets every delete: another
            // thread's take of that list then leaves the other creators nothing else to find.
            const std::size_t first = round == 0 ? 0 : static_cast<std::size_t>(t);
            const std::size_t step = round == 0 ? 1 : kCreators;
            if (t < kCreators && (round > 0 || t == 0)) {
                for (std::size_t i = first; i < kObjects; i += step) {
                    const double h = counter.make();
                    if (h == 0.0) ++failed;
                    handles[i] = h;
                    const std::uint64_t slot = static_cast<std::uint64_t>(h) & kSlotMask;
                    for (auto seen = highest.load(); slot > seen && !highest.compare_exchange_weak(seen, slot);) {}
                }
            }
            phase.arrive_and_wait();
            if (t >= kCreators) {
                for (std::size_t i = t - kCreators; i < kObjects; i += kDeleters) counter.free(handles[i]);
            }
            if (t == 0) highest_after[round] = highest.load();
            phase.arrive_and_wait();
        }
    });
    EXPECT_EQ(failed.load(), 0);
    const std::uint64_t bound = kObjects + kCreators * 2 * kRun + 2 * kBlock;
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_LT(highest_after[round], bound) << "after round " << round + 1 << " of " << kRounds << ", "
                                               << kObjects << " objects alive at most";
    }
}

}  // namespace
