// The registry header in a module of a writer's own (tests/registry_probe.cpp), built with plain
// flags: update() from many threads on shared objects, the hand-over of slots between threads
// (checked by ThreadSanitizer in the shadow variant), and unloading.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "kit_test.h"
#include "stress_threads.h"
#include "registry_probe_exports.h"

namespace {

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
// write after a write or a creation, a creation after a delete). The cells hand the counters over
// with relaxed operations, which order nothing: in the shadow variant under ThreadSanitizer, an
// ordering of the registry's too weak for one of these hand-overs (a new counter's publication,
// a claim) is reported as a race.
TEST_P(RegistryProbe, SlotsPassBetweenThreads) {
    constexpr int kCells = 16, kSteps = 40000;
    constexpr auto kRelaxed = std::memory_order_relaxed;
    std::atomic<double> cells[kCells];
    for (auto& cell : cells) cell.store(counter.CounterNew());
    std::atomic<long> torn{0};
    run_threads([&](int, std::mt19937& random) {
        for (int step = 0; step < kSteps; ++step) {
            std::atomic<double>& cell = cells[random() % kCells];
            const double h = cell.load(kRelaxed);
            switch (random() % 8) {
                case 0:
                case 1: counter.CounterAdd(h); break;
                case 2: counter.CounterSet(h, static_cast<double>(random() % 1000)); break;
                case 3: {  // replace the counter: the old one deleted, by this thread or another
                    const double made = counter.CounterNew();
                    double expected = h;
                    counter.CounterFree(cell.compare_exchange_strong(expected, made, kRelaxed) ? h : made);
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

// Free slots passing from thread to thread by each way the registry has, each checked by the
// slot it lands in. Turns are ordered with relaxed flags only, so in the shadow variant under
// ThreadSanitizer the registry's own orderings must carry each slot from its deleter to its next
// creator:
//   0. A fills the first block and frees it all: its own list keeps a run, the rest goes to the
//      depot in batches;
//   1. B creates from a batch, and frees that counter: it goes back to A, whose run it was;
//   2. A uses up its own list, then takes what B freed to it;
//   3. B frees one of A's counters, to A;
//   4. C uses up the depot, finds no never-used slot, and takes what was freed to A;
//   5. D makes a second block's first counters, frees one and ends; E, started before D and told
//      by a relaxed flag that D has ended, takes D's number and gets the slot D freed.
TEST_P(RegistryProbe, SlotsPassByEveryPath) {
    constexpr int kBlock = 4096, kRun = 512, kBatches = kBlock / kRun - 2;  // less the run A kept and B's batch
    std::atomic<int> turn{0};
    std::atomic<long> failed{0};
    std::vector<double> a, c;  // each written by one thread, read after they are joined
    std::atomic<double> a_first{0.0};  // A's first counter of step 2, which B frees
    double b = 0.0, d_last = 0.0, e_made = 0.0;  // d_last: the slot D freed last
    auto make = [&](std::vector<double>& into, int n) {
        for (int i = 0; i < n; ++i) {
            into.push_back(counter.CounterNew());
            if (into.back() == 0.0 || counter.CounterAdd(into.back()) != 1.0) ++failed;
        }
    };
    // D and E, while A, B and C live on, so that D's is the one number whose thread has ended.
    auto hand_over = [&] {
        std::atomic<bool> d_ended{false};
        std::thread e([&] {
            while (!d_ended.load(std::memory_order_relaxed)) std::this_thread::yield();
            e_made = counter.CounterNew();
            if (counter.CounterAdd(e_made) != 1.0) ++failed;
        });
        std::atomic<long> d_id{0};
        std::thread([&] {
#if defined(__linux__)
            d_id.store(static_cast<long>(syscall(SYS_gettid)), std::memory_order_relaxed);
#endif
            std::vector<double> d;
            make(d, 2);
            d_last = d.front();
            counter.CounterFree(d.back());
            counter.CounterFree(d_last);
        }).join();
#if defined(__linux__)
        // Under qemu-user a joined thread's id stays in use for a moment after the join returns:
        // E is told only once the system says so, as the registry asks it (however long a busy
        // machine takes: a bound in time would tell E too early).
        while (!(syscall(SYS_tgkill, getpid(), static_cast<pid_t>(d_id.load()), 0) != 0 && errno == ESRCH)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
#endif
        d_ended.store(true, std::memory_order_relaxed);
        e.join();
    };
    constexpr int kOwner[] = {0, 1, 0, 1, 2, 0};  // which thread takes each turn
    ::run_threads(3, 77u, [&](int t, std::mt19937&) {
        for (int step = 0; step < 6; ++step) {
            if (kOwner[step] != t) continue;
            while (turn.load(std::memory_order_relaxed) != step) std::this_thread::yield();
            switch (step) {
                case 0:
                    make(a, kBlock);
                    for (double h : a) counter.CounterFree(h);
                    a.clear();
                    break;
                case 1: {
                    std::vector<double> one;
                    make(one, 1);
                    b = one[0];
                    counter.CounterFree(b);
                    break;
                }
                case 2:
                    make(a, kRun + 1);
                    a_first.store(a.front(), std::memory_order_relaxed);
                    break;
                case 3: counter.CounterFree(a_first.load(std::memory_order_relaxed)); break;
                case 4: make(c, kBatches * kRun + 1); break;
                default: hand_over(); break;
            }
            turn.store(step + 1, std::memory_order_relaxed);
        }
        while (turn.load(std::memory_order_relaxed) != 6) std::this_thread::yield();
    });
    EXPECT_EQ(failed.load(), 0);
    auto slot = [](double h) { return static_cast<std::uint64_t>(h) & ((std::uint64_t{1} << 24) - 1); };
    ASSERT_EQ(a.size(), static_cast<std::size_t>(kRun + 1));
    EXPECT_LT(slot(b), static_cast<std::uint64_t>(kBlock)) << "step 1 took no batch";
    EXPECT_EQ(slot(a.back()), slot(b)) << "step 2 did not take back what B freed";
    EXPECT_EQ(slot(c.back()), slot(a.front())) << "step 4 did not take what was freed to A";
    EXPECT_GE(slot(d_last), static_cast<std::uint64_t>(kBlock)) << "step 5 made no second block";
    EXPECT_EQ(slot(e_made), slot(d_last)) << "E did not take D's number";
    for (double h : a) counter.CounterFree(h);
    for (double h : c) counter.CounterFree(h);
    counter.CounterFree(e_made);
}

// The module's first creations, on eight threads at once: one makes the thread key, the others
// wait for it and then use it. In the shadow variant under ThreadSanitizer, a key read without the
// ordering that publishes it is reported as a race.
TEST_P(RegistryProbe, FirstCreationsOnManyThreadsAtOnce) {
    std::atomic<long> failed{0};
    run_threads([&](int, std::mt19937&) {
        for (int i = 0; i < 100; ++i) {
            const double h = counter.CounterNew();
            if (h == 0.0 || counter.CounterAdd(h) != 1.0) ++failed;
            counter.CounterFree(h);
        }
    });
    EXPECT_EQ(failed.load(), 0);
}

// Handles made up for slots of blocks that another thread is making meanwhile: each must name
// nothing until its slot is handed out, and the block's zeroed states must be seen before the
// block (in the shadow variant under ThreadSanitizer, a block found without that ordering is
// reported as a race on the states being zeroed).
TEST_P(RegistryProbe, MadeUpHandlesBesideNewBlocks) {
    constexpr int kBlock = 4096, kBlocks = 4;
    const double first = counter.CounterNew();
    const auto start = static_cast<std::uint64_t>(first) >> 24;  // slot 0's first generation: a live one
    std::atomic<bool> making{true};
    std::atomic<long> wrong{0};
    std::vector<double> made;
    ::run_threads(2, 5u, [&](int t, std::mt19937& random) {
        if (t == 0) {
            for (int i = 1; i < kBlocks * kBlock; ++i) made.push_back(counter.CounterNew());
            making.store(false, std::memory_order_relaxed);
            return;
        }
        while (making.load(std::memory_order_relaxed)) {
            const std::uint64_t slot = kBlock + random() % ((kBlocks - 1) * kBlock);
            const double count = counter.CounterCount(static_cast<double>(start << 24 | slot));
            if (count != 0.0) ++wrong;  // nothing, or a new counter: zero either way
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    counter.CounterFree(first);
    for (double h : made) counter.CounterFree(h);
}

// Batches of free slots through the depot, taken and put back by eight threads at once. Each
// thread makes counters of its own and frees them in the reverse order, two runs and more at a
// time, so that its list, and so its batches, come back as they were: a batch comes back on top of
// the depot while a pop that read it is paused (the shadow variant pauses every pop between
// reading the next batch and its exchange). Only the depot head's count of changes then tells that
// batch from the one read: without it the batch that was under it, in use by another thread by
// then, becomes the top, and two threads get the same slots, which the counters' values show.
TEST_P(RegistryProbe, BatchesGoRoundTheDepot) {
    constexpr int kRounds = 200, kRun = 512;
    std::atomic<long> wrong{0};
    run_threads([&](int t, std::mt19937& random) {
        std::vector<double> mine;
        for (int round = 0; round < kRounds; ++round) {
            const auto n = static_cast<std::size_t>(2 * kRun + random() % kRun);
            while (mine.size() < n) {
                const double h = counter.CounterNew();
                counter.CounterSet(h, static_cast<double>(t * 1000000 + static_cast<int>(mine.size())));
                mine.push_back(h);
            }
            while (!mine.empty()) {
                const double h = mine.back();
                if (counter.CounterCount(h) != static_cast<double>(t * 1000000 + static_cast<int>(mine.size()) - 1)) ++wrong;
                counter.CounterFree(h);
                mine.pop_back();
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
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
