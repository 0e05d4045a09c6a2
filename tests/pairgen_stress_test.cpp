// pairgen called from many threads at once. The values make every fault visible: a pair named h
// is only ever given SetValues(h, h + k, k) with k = 2^j, j < 20, so
//   Sum(h)      = h + 2^(j+1)        and   Multiply(h) = (h + 2^j) * 2^j,
// and no correct run gives anything else (or 0.0 for no pair, or a pair not yet set):
//   - a torn read (values of two writes) gives h + 2^j1 + 2^j2, or (h + 2^j1) * 2^j2;
//   - a write that reached a later pair in the same slot carries the old handle, which differs
//     from the new one by a multiple of 2^24;
//   - a handle issued twice, or a pair that another thread wrote, shows up as a k its owner did
//     not write.
// Deleted handles are published to every thread, which replays them at once: they must name
// nothing (the delete returned before they were published), and what they set or delete must not
// reach any pair. Run natively, under ThreadSanitizer, and on AArch64 under qemu.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kit_test.h"
#include "stress_threads.h"

namespace {

constexpr int kThreads = 8;
constexpr int kBits = 20;  // k = 2^j, j < kBits: below 2^24, so no k hides a change of generation

// Whether `sum` is what Sum(h) may return: 0.0, or h + 2^(j+1) for one j.
bool valid_sum(double h, double sum) {
    if (sum == 0.0) return true;
    const double k2 = sum - h;  // exact: both are whole numbers below 2^47
    for (int j = 0; j < kBits; ++j) {
        if (k2 == std::ldexp(1.0, j + 1)) return true;
    }
    return false;
}

// Whether `product` is what Multiply(h) may return: 0.0, or (h + 2^j) * 2^j for one j.
bool valid_product(double h, double product) {
    if (product == 0.0) return true;
    for (int j = 0; j < kBits; ++j) {
        const double k = std::ldexp(1.0, j);
        if (product == (h + k) * k) return true;
    }
    return false;
}

class PairgenStress : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(load_pair_module("pairgen", module, pair)); }

    // Deleted handles, published by whoever deleted them, replayed by everyone.
    static constexpr int kStale = 256;
    std::atomic<double> stale[kStale] = {};
    std::atomic<unsigned> stale_next{0};

    void publish_stale(double h) {
        stale[stale_next.fetch_add(1, std::memory_order_relaxed) % kStale].store(h, std::memory_order_release);
    }

    // Replays a deleted handle: it must name nothing, and what it writes or deletes must land
    // nowhere (the owners' checks find it if it does).
    void replay_stale(std::mt19937& random, std::atomic<long>& wrong) {
        const double h = stale[random() % kStale].load(std::memory_order_acquire);
        if (h == 0.0) return;
        if (pair.Sum(h) != 0.0 || pair.Multiply(h) != 0.0) ++wrong;
        switch (random() % 3) {
            case 0: pair.SetValues(h, h + 1.0, 1.0); break;
            case 1: pair.DeleteClass(h); break;
            default: break;
        }
    }

    template <class Body>
    void run_threads(Body body, int count = kThreads) {
        ::run_threads(count, 1234u, body);
    }

    HostModule module;
    PairExports pair;
};

// Each thread makes, sets, checks and deletes pairs of its own (up to 64 live), and replays the
// others' deleted handles. Every read of its own pairs must give exactly what it last wrote.
TEST_F(PairgenStress, OwnPairsBesideStaleHandles) {
    constexpr int kSteps = 100000, kLive = 64;
    std::atomic<long> wrong{0}, lost{0};
    run_threads([&](int t, std::mt19937& random) {
        struct Mine { double h, k; };
        std::vector<Mine> mine;
        for (int step = 0; step < kSteps; ++step) {
            if (mine.size() == kLive || (!mine.empty() && random() % 4 == 0)) {
                const std::size_t i = random() % mine.size();
                const Mine m = mine[i];
                if (pair.Sum(m.h) != m.h + 2 * m.k || pair.Multiply(m.h) != (m.h + m.k) * m.k) ++wrong;
                pair.DeleteClass(m.h);
                publish_stale(m.h);
                mine[i] = mine.back();
                mine.pop_back();
            }
            const double h = pair.InitializeClass();
            if (h == 0.0) {
                ++lost;
                continue;
            }
            if (pair.Sum(h) != 0.0) ++wrong;  // new pairs start at zero
            const double k = std::ldexp(1.0, (t * 3 + step) % kBits);
            pair.SetValues(h, h + k, k);
            mine.push_back({h, k});
            for (int r = 0; r < 2; ++r) replay_stale(random, wrong);
            // Rewrite one of its own pairs with another k, then check it.
            Mine& m = mine[random() % mine.size()];
            m.k = std::ldexp(1.0, static_cast<int>(random() % kBits));
            pair.SetValues(m.h, m.h + m.k, m.k);
            if (pair.Sum(m.h) != m.h + 2 * m.k || pair.Multiply(m.h) != (m.h + m.k) * m.k) ++wrong;
        }
        for (const Mine& m : mine) {
            if (pair.Sum(m.h) != m.h + 2 * m.k) ++wrong;
            pair.DeleteClass(m.h);
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(lost.load(), 0);
}

// All threads on 64 shared handles: reading, setting, deleting and replacing the same pairs. Every
// result must be one a correct run can give for that handle; deleted handles are replayed too.
TEST_F(PairgenStress, SharedPairs) {
    constexpr int kSteps = 200000, kCells = 64;
    std::atomic<double> cells[kCells];
    for (auto& cell : cells) cell.store(pair.InitializeClass());
    std::atomic<long> wrong{0};
    run_threads([&](int, std::mt19937& random) {
        for (int step = 0; step < kSteps; ++step) {
            std::atomic<double>& cell = cells[random() % kCells];
            const double h = cell.load(std::memory_order_acquire);
            const unsigned op = random() % 16;
            if (op < 6) {
                if (!valid_sum(h, pair.Sum(h)) || !valid_product(h, pair.Multiply(h))) ++wrong;
            } else if (op < 13) {
                const double k = std::ldexp(1.0, static_cast<int>(random() % kBits));
                pair.SetValues(h, h + k, k);
            } else if (op < 15) {
                // Replace the pair: the old handle is deleted (perhaps by another thread first).
                const double made = pair.InitializeClass();
                double expected = h;
                if (cell.compare_exchange_strong(expected, made)) {
                    pair.DeleteClass(h);
                    publish_stale(h);
                } else {
                    pair.DeleteClass(made);
                }
            } else {
                replay_stale(random, wrong);
            }
        }
    });
    for (auto& cell : cells) {
        const double h = cell.load();
        if (!valid_sum(h, pair.Sum(h))) ++wrong;
        pair.DeleteClass(h);
    }
    EXPECT_EQ(wrong.load(), 0);
}

// Deletes that overlap writes and each other: half the threads write a pair over and over while
// it lives, the other half delete it after a moment. Exactly one delete takes effect, a write
// lands before it or nowhere, and the slot then serves new pairs, each to one thread only.
TEST_F(PairgenStress, DeletesOverlappingWrites) {
    constexpr int kRounds = 2000;
    std::atomic<double> target{0.0};
    SpinBarrier sync(kThreads);
    std::atomic<long> wrong{0};
    run_threads([&](int t, std::mt19937& random) {
        const double k = std::ldexp(1.0, t + 1);  // this thread's own k
        for (int round = 0; round < kRounds; ++round) {
            if (t == 0) target.store(pair.InitializeClass(), std::memory_order_relaxed);
            sync.arrive_and_wait();
            const double h = target.load(std::memory_order_relaxed);
            if (t % 2 == 0) {
                for (auto spin = random() % 2000; spin > 0; --spin) {
                    if (!valid_sum(h, pair.Sum(h))) ++wrong;
                }
                pair.DeleteClass(h);
            } else {
                for (int i = 0; i < 100000; ++i) {  // until the pair is gone
                    pair.SetValues(h, h + k, k);
                    const double sum = pair.Sum(h);
                    if (!valid_sum(h, sum)) ++wrong;
                    if (sum == 0.0) break;
                }
            }
            sync.arrive_and_wait();
            if (pair.Sum(h) != 0.0) ++wrong;  // every delete has returned
            const double mine = pair.InitializeClass();
            if (pair.Sum(mine) != 0.0) ++wrong;  // untouched by the old handle's writes
            pair.SetValues(mine, mine + k, k);
            sync.arrive_and_wait();
            if (pair.Sum(mine) != mine + 2 * k) ++wrong;  // no other thread got the same handle
            pair.DeleteClass(mine);
            sync.arrive_and_wait();
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

// Writers of the same live pairs at once, with readers: no pair is deleted, so every read must
// give the values of one whole write, and every pair must still be there at the end.
TEST_F(PairgenStress, WritersOfOnePair) {
    constexpr int kSteps = 100000, kPairs = 4;
    double handles[kPairs];
    for (double& h : handles) {
        h = pair.InitializeClass();
        pair.SetValues(h, h + 1.0, 1.0);
    }
    std::atomic<long> wrong{0};
    run_threads([&](int t, std::mt19937& random) {
        for (int step = 0; step < kSteps; ++step) {
            const double h = handles[random() % kPairs];
            if (t % 4 == 0) {
                const double sum = pair.Sum(h);
                if (sum == 0.0 || !valid_sum(h, sum) || !valid_product(h, pair.Multiply(h))) ++wrong;
            } else {
                const double k = std::ldexp(1.0, static_cast<int>(random() % kBits));
                pair.SetValues(h, h + k, k);
            }
        }
    });
    for (double h : handles) {
        if (pair.Sum(h) == 0.0 || !valid_sum(h, pair.Sum(h))) ++wrong;
        pair.DeleteClass(h);
    }
    EXPECT_EQ(wrong.load(), 0);
}

// Pairs made on some threads and deleted on others, as a host's worker pool may do: the deleting
// threads' free lists fill while the making threads' run empty, so makers take slots from the
// others' lists at the same time as those lists grow. Each pair is checked whole by its deleter.
TEST_F(PairgenStress, MadeHereDeletedThere) {
    constexpr int kPairsPerMaker = 50000, kBoxes = 16;
    std::atomic<double> boxes[kThreads / 2][kBoxes] = {};
    std::atomic<int> makers_done{0};
    std::atomic<long> wrong{0};
    run_threads([&](int t, std::mt19937& random) {
        const int channel = t / 2;
        if (t % 2 == 0) {  // maker
            for (int i = 0; i < kPairsPerMaker; ++i) {
                const double h = pair.InitializeClass();
                const double k = std::ldexp(1.0, (t + i) % kBits);
                pair.SetValues(h, h + k, k);
                for (auto b = random() % kBoxes;; b = (b + 1) % kBoxes) {
                    double empty = 0.0;
                    if (boxes[channel][b].compare_exchange_weak(empty, h, std::memory_order_release)) break;
                    std::this_thread::yield();
                }
            }
            makers_done.fetch_add(1);
        } else {  // deleter
            for (;;) {
                bool took = false;
                for (auto& box : boxes[channel]) {
                    const double h = box.exchange(0.0, std::memory_order_acquire);
                    if (h == 0.0) continue;
                    took = true;
                    const double sum = pair.Sum(h);
                    if (sum == 0.0 || !valid_sum(h, sum) || !valid_product(h, pair.Multiply(h))) ++wrong;
                    pair.DeleteClass(h);
                }
                if (!took && makers_done.load() == kThreads / 2) break;
                if (!took) std::this_thread::yield();
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
