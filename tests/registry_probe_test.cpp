// The registry header in a module of a writer's own (tests/registry_probe.cpp), built with plain
// flags: update() from many threads on shared objects, the hand-over of slots between threads
// (checked by ThreadSanitizer in the shadow variant), and unloading.
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "kit_test.h"
#include "stress_threads.h"
#include "registry_probe.h"

namespace {

struct CounterExports {
#define KIT_PROBE_POINTER(result, name, parameters, signature) result(DBLKIT_CALL* name) parameters = nullptr;
    REGISTRY_PROBE_EXPORTS(KIT_PROBE_POINTER)
#undef KIT_PROBE_POINTER
    bool bind(HostModule& module) {
#define KIT_PROBE_BIND(result, name, parameters, signature) \
    name = module.function<result(DBLKIT_CALL*) parameters>(#name);  \
    if (name == nullptr) return false;
        REGISTRY_PROBE_EXPORTS(KIT_PROBE_BIND)
#undef KIT_PROBE_BIND
        return true;
    }
};

constexpr int kThreads = 8;

// Starts kThreads threads at once running body(thread index, its random numbers), and joins them.
template <class Body>
void run_threads(Body body) {
    ::run_threads(kThreads, 77u, body);
}

class RegistryProbe : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.open(HostModule::beside_executable(GetParam()))) << module.error();
        ASSERT_TRUE(counter.bind(module)) << module.error();
    }

    HostModule module;
    CounterExports counter;
};

// Six threads add to four shared counters through update() while two read them: no addition is
// lost (a write that read the object before claiming it would lose some), and every read sees
// the two numbers of one write.
TEST_P(RegistryProbe, UpdatesFromManyThreadsLoseNothing) {
    constexpr int kCounters = 4, kAdders = 6, kAdds = 50000;
    double handles[kCounters];
    for (double& h : handles) h = counter.CounterNew();
    std::atomic<bool> adding{true};
    std::atomic<int> adders_left{kAdders};
    std::atomic<long> torn{0};
    run_threads([&](int t, std::mt19937& random) {
        if (t < kAdders) {
            for (int i = 0; i < kAdds; ++i) counter.CounterAdd(handles[random() % kCounters]);
            if (adders_left.fetch_sub(1) == 1) adding.store(false);
            return;
        }
        while (adding.load()) {
            if (counter.CounterCount(handles[random() % kCounters]) < 0.0) ++torn;
        }
    });
    double total = 0.0;
    for (double h : handles) total += counter.CounterCount(h);
    EXPECT_EQ(total, double{kAdders} * kAdds);
    EXPECT_EQ(torn.load(), 0);
}

// Every thread on 16 shared cells: creating, adding, setting, reading and deleting the same
// counters, so that slots pass from thread to thread by every path (a delete after a write, a
// write after a write or a creation, a creation after a delete). In the shadow variant under
// ThreadSanitizer, an ordering too weak for one of these hand-overs is reported as a race.
TEST_P(RegistryProbe, SlotsPassBetweenThreads) {
    constexpr int kCells = 16, kSteps = 40000;
    std::atomic<double> cells[kCells];
    for (auto& cell : cells) cell.store(counter.CounterNew());
    std::atomic<long> torn{0};
    run_threads([&](int, std::mt19937& random) {
        for (int step = 0; step < kSteps; ++step) {
            std::atomic<double>& cell = cells[random() % kCells];
            const double h = cell.load();
            switch (random() % 8) {
                case 0:
                case 1: counter.CounterAdd(h); break;
                case 2: counter.CounterSet(h, static_cast<double>(random() % 1000)); break;
                case 3: {  // replace the counter: the old one deleted, by this thread or another
                    const double made = counter.CounterNew();
                    double expected = h;
                    counter.CounterFree(cell.compare_exchange_strong(expected, made) ? h : made);
                    break;
                }
                case 4: counter.CounterFree(h); break;  // the cell now names nothing until replaced
                default:
                    if (counter.CounterCount(h) < 0.0) ++torn;
                    break;
            }
        }
    });
    for (auto& cell : cells) counter.CounterFree(cell.load());
    EXPECT_EQ(torn.load(), 0);
}

// Runs of free slots passing from thread to thread. The first thread fills a block and frees it
// all; the second, finding no never-used slot, takes a run of 512 from the first's list and frees
// its one counter; the first takes back the rest of its list; the third then takes the second's
// run and makes two counters, the second from a slot that the first freed and the second passed
// on. The threads order their turns with relaxed flags only, so in the shadow variant under
// ThreadSanitizer the registry's own orderings must carry each slot from its deleter to its next
// creator, through both hand-overs.
TEST_P(RegistryProbe, RunsOfSlotsPassBetweenThreads) {
    constexpr int kBlock = 4096, kRun = 512;  // the slots of the first block; a run
    std::atomic<int> turn{0};
    std::atomic<long> failed{0};
    std::vector<double> first, third;
    double second = 0.0;
    auto make = [&](std::vector<double>& into, int n) {
        for (int i = 0; i < n; ++i) {
            into.push_back(counter.CounterNew());
            if (into.back() == 0.0 || counter.CounterAdd(into.back()) != 1.0) ++failed;
        }
    };
    constexpr int kOwner[] = {0, 1, 0, 2};  // which thread takes each turn
    run_threads([&](int t, std::mt19937&) {
        for (int step = 0; step < 4; ++step) {
            if (kOwner[step] != t) continue;
            while (turn.load(std::memory_order_relaxed) != step) std::this_thread::yield();
            switch (step) {
                case 0:
                    make(first, kBlock);
                    for (double h : first) counter.CounterFree(h);
                    first.clear();
                    break;
                case 1: {
                    std::vector<double> one;
                    make(one, 1);
                    second = one[0];
                    counter.CounterFree(second);
                    break;
                }
                case 2: make(first, kBlock - kRun); break;
                default: make(third, 2); break;
            }
            turn.store(step + 1, std::memory_order_relaxed);
        }
    });
    EXPECT_EQ(failed.load(), 0);
    // The path taken: the third thread's first counter is in the slot the second freed (the top
    // of the run it passed on), and no block beyond the first was needed.
    auto slot = [](double h) { return static_cast<std::uint64_t>(h) & ((std::uint64_t{1} << 24) - 1); };
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(slot(third[0]), slot(second));
    EXPECT_LT(slot(third[1]), static_cast<std::uint64_t>(kBlock));
    for (double h : first) counter.CounterFree(h);
    for (double h : third) counter.CounterFree(h);
}

INSTANTIATE_TEST_SUITE_P(Builds, RegistryProbe, ::testing::Values("registry_probe", "registry_probe_shadow"));

// Built without hidden visibility or -fno-gnu-unique, the module still unloads: nothing of the
// header is a GNU "unique" symbol, which would pin it in the process.
TEST(RegistryProbeUnload, PlainBuildUnloads) {
#if !defined(__linux__)
    GTEST_SKIP() << "GNU unique symbols, which keep a module loaded, exist on Linux (ELF, glibc) only";
#else
    const std::string path = HostModule::beside_executable("registry_probe");
    {
        HostModule module;
        ASSERT_TRUE(module.open(path)) << module.error();
        CounterExports counter;
        ASSERT_TRUE(counter.bind(module)) << module.error();
        const double h = counter.CounterNew();  // makes a block, and the releaser with it
        ASSERT_NE(h, 0.0);
        EXPECT_EQ(counter.CounterAdd(h), 1.0);
    }
    EXPECT_FALSE(HostModule::is_loaded(path)) << "dlclose left " << path << " loaded";
#endif
}

}  // namespace
