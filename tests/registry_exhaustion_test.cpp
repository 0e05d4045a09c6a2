// The registry when every slot has been made: a creation must still find the free slots wherever
// they are (another thread's own list, idle or ended, included) before it returns 0.0. Run on
// registry_probe_small, which makes 8192 slots only (and has the shadow check for ThreadSanitizer).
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
#include "registry_probe_exports.h"
#include "stress_threads.h"

namespace {

constexpr int kSlots = 8192;  // registry_probe_small's
constexpr auto kRelaxed = std::memory_order_relaxed;

// Whether the system gives the barrier on every thread that a creation needs to take a live
// thread's own list.
bool system_has_barrier() {
#if defined(_WIN32)
    return true;
#elif defined(__linux__) && defined(SYS_membarrier)
    // As the registry asks for it: registered (once per process), then private and expedited.
    return syscall(SYS_membarrier, 16 /* register private expedited */, 0, 0) == 0 &&
           syscall(SYS_membarrier, 8 /* private expedited */, 0, 0) == 0;
#else
    return false;
#endif
}

// The id the system knows the calling thread by, and whether the thread of such an id has ended
// (the registry takes an ended thread's heaps once the system says so: under qemu-user a joined
// thread's id stays in use for a moment).
long thread_id() {
#if defined(__linux__)
    return static_cast<long>(syscall(SYS_gettid));
#else
    return 0;
#endif
}
void wait_until_ended([[maybe_unused]] long id) {
#if defined(__linux__)
    // However long a busy machine takes: a bound in time would go on while the id is in use.
    while (!(syscall(SYS_tgkill, getpid(), static_cast<pid_t>(id), 0) != 0 && errno == ESRCH)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
#endif
}

class RegistryExhaustion : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.open(HostModule::beside_executable("registry_probe_small"))) << module.error();
        ASSERT_TRUE(counter.bind(module)) << module.error();
    }

    // Makes counters until the registry has no slot left; each must be new (its first add gives 1).
    std::vector<double> make_all(long& wrong) {
        std::vector<double> made;
        for (int i = 0; i <= kSlots; ++i) {
            const double h = counter.CounterNew();
            if (h == 0.0) break;
            if (counter.CounterAdd(h) != 1.0) ++wrong;
            made.push_back(h);
        }
        return made;
    }

    HostModule module;
    CounterExports counter;
};

// A worker makes 1000 counters; the main thread makes every other slot; the worker deletes its
// own (they stay on its own list: fewer than two runs) and then waits, or ends. The main thread
// and a new thread then each make 500: every one must be made, from the worker's list, and then
// no slot is left. Turns are passed with relaxed flags, so that under ThreadSanitizer the
// registry's own orderings must carry each slot from the worker to its next creator.
TEST_F(RegistryExhaustion, CreationsReachAnotherThreadsFreeSlots) {
    constexpr int kMine = 1000;
    const struct {
        const char* worker;
        bool ends;
    } kCases[] = {{"waits", false}, {"ends", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "the worker " << c.worker);
        if (!c.ends && !system_has_barrier()) {
            std::printf("skipped: the worker that waits (the system has no barrier on every thread)\n");
            continue;
        }
        std::atomic<int> turn{0};
        std::atomic<long> wrong{0}, worker_id{0};
        std::thread worker([&] {
            worker_id.store(thread_id(), kRelaxed);
            std::vector<double> mine;
            for (int i = 0; i < kMine; ++i) {
                mine.push_back(counter.CounterNew());
                if (counter.CounterAdd(mine.back()) != 1.0) ++wrong;
            }
            turn.store(1, kRelaxed);
            while (turn.load(kRelaxed) != 2) std::this_thread::yield();
            for (double h : mine) counter.CounterFree(h);
            turn.store(3, kRelaxed);
            if (!c.ends) {
                while (turn.load(kRelaxed) != 4) std::this_thread::yield();
            }
        });
        while (turn.load(kRelaxed) != 1) std::this_thread::yield();
        long wrong_here = 0;
        std::vector<double> all = make_all(wrong_here);
        EXPECT_EQ(all.size(), static_cast<std::size_t>(kSlots - kMine)) << "the main thread did not make every other slot";
        turn.store(2, kRelaxed);
        while (turn.load(kRelaxed) != 3) std::this_thread::yield();
        if (c.ends) {
            worker.join();
            wait_until_ended(worker_id.load(kRelaxed));
        }
        int made_here = 0, made_there = 0;
        for (int i = 0; i < kMine / 2; ++i) {
            const double h = counter.CounterNew();
            if (h == 0.0) continue;
            ++made_here;
            if (counter.CounterAdd(h) != 1.0) ++wrong_here;
            all.push_back(h);
        }
        std::vector<double> theirs;
        std::thread([&] {
            for (int i = 0; i < kMine / 2; ++i) {
                const double h = counter.CounterNew();
                if (h == 0.0) continue;
                ++made_there;
                if (counter.CounterAdd(h) != 1.0) ++wrong;
                theirs.push_back(h);
            }
        }).join();
        EXPECT_EQ(made_here, kMine / 2) << "the main thread found no free slot";
        EXPECT_EQ(made_there, kMine / 2) << "a new thread found no free slot";
        EXPECT_EQ(counter.CounterNew(), 0.0) << "more slots than were made";
        EXPECT_EQ(wrong.load() + wrong_here, 0) << "a slot handed out twice";
        turn.store(4, kRelaxed);
        if (worker.joinable()) worker.join();
        for (double h : all) counter.CounterFree(h);
        for (double h : theirs) counter.CounterFree(h);
    }
}

// With every slot made, six owners keep deleting and making their own counters while two threads
// make and delete counters of their own, which then come mostly from the owners' lists, taken
// while the owners use them. Every counter holds a value of its maker's: a list taken while its
// owner was inside it hands a slot to two threads at once, and one of them then reads the
// other's value. (The probe pauses each pop from a thread's own list once every slot is made, so
// that the other threads find the owners inside their lists.)
TEST_F(RegistryExhaustion, OwnListsTakenWhileTheirOwnersUseThem) {
    if (!system_has_barrier()) GTEST_SKIP() << "the system has no barrier on every thread";
    constexpr int kOwners = 6, kOwn = 600, kCycle = 100, kRounds = 20;
    std::atomic<long> wrong{0};
    std::atomic<int> owners_left{kOwners};
    std::vector<double> rest;
    SpinBarrier made(8);
    ::run_threads(8, 91u, [&](int t, std::mt19937&) {
        const double base = 1e6 * (t + 1);
        std::vector<double> mine;
        auto make = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const double h = counter.CounterNew();
                if (h == 0.0) continue;  // a slot in passing between lists is missed: allowed
                counter.CounterSet(h, base + static_cast<double>(mine.size()));
                mine.push_back(h);
            }
        };
        auto free_last = [&](std::size_t n) {
            for (; n > 0 && !mine.empty(); --n) {
                if (counter.CounterCount(mine.back()) != base + static_cast<double>(mine.size() - 1)) ++wrong;
                counter.CounterFree(mine.back());
                mine.pop_back();
            }
        };
        if (t < kOwners) make(kOwn);
        made.arrive_and_wait();
        if (t == kOwners) {
            long unused = 0;
            rest = make_all(unused);
        }
        made.arrive_and_wait();
        if (t < kOwners) {
            for (int round = 0; round < kRounds; ++round) {
                free_last(kCycle);
                make(kCycle);
            }
            owners_left.fetch_sub(1);
        } else {
            while (owners_left.load() > 0) {
                make(1);
                free_last(1);
            }
        }
        free_last(mine.size());
    });
    EXPECT_EQ(wrong.load(), 0);
    for (double h : rest) counter.CounterFree(h);
}

}  // namespace
