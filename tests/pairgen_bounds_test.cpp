// The slots pairgen makes stay within its stated bound whatever the pattern of threads: the most
// pairs alive at once, plus two runs of 512 slots for each thread that creates, plus a block or
// two (the README's "Memory"). Each test runs one pattern a host may have long enough that a
// registry whose free slots pile up where nobody takes them goes past the bound (with 3 or 4
// creators beside one deleter, an earlier registry made 25 to 111 extra blocks within 15 s), and
// asserts the bound on the highest slot handed out. Natively and under ThreadSanitizer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "kit_test.h"
#include "stress_threads.h"

namespace {

constexpr std::uint64_t kRun = 512, kBlock = 4096, kSlotMask = (std::uint64_t{1} << 24) - 1;

// How long each pattern runs: the registry that kept freed slots on the deleting thread's side went
// past the bound within a second natively with 16 creators (2 to 10 times past it in 1 to 4 s),
// and under ThreadSanitizer, which runs them some ten times slower, after about 10 s.
constexpr std::chrono::seconds kRunFor{3};
#if defined(KIT_SANITIZE_thread)
constexpr std::chrono::seconds kCreatorsRunFor{12};
#else
constexpr std::chrono::seconds kCreatorsRunFor{3};
#endif

bool running(std::chrono::steady_clock::time_point deadline) { return std::chrono::steady_clock::now() < deadline; }

// The pairs alive, the most alive at once, and the highest slot handed out.
class Tally {
public:
    void made(double h) {
        const auto slot = static_cast<std::uint64_t>(h) & kSlotMask;
        for (auto seen = highest_.load(); slot > seen && !highest_.compare_exchange_weak(seen, slot);) {}
        const long now = live_.fetch_add(1) + 1;
        for (auto seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {}
    }
    void deleted() { live_.fetch_sub(1); }

    // Slots made, at most: the pairs alive at once, two runs for each thread that creates (its own
    // list holds fewer than that), two blocks (the one being handed out, and one that threads
    // which ran dry together may add).
    void expect_within(std::uint64_t creating_threads) const {
        const std::uint64_t bound = static_cast<std::uint64_t>(peak_.load()) + creating_threads * 2 * kRun + 2 * kBlock;
        EXPECT_LT(highest_.load(), bound) << "at most " << peak_.load() << " pairs alive at once, "
                                          << creating_threads << " threads creating";
    }

private:
    std::atomic<long> live_{0}, peak_{0};
    std::atomic<std::uint64_t> highest_{0};
};

// Handles passed from one thread to another, in order: a ring of 64 places.
class Channel {
public:
    // Waits for a free place, then hands h on.
    void send(double h) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        while (tail - head_.load(std::memory_order_acquire) == kPlaces) std::this_thread::yield();
        places_[tail % kPlaces].store(h, std::memory_order_relaxed);
        tail_.store(tail + 1, std::memory_order_release);
    }
    // The next handle, or 0.0 if none is waiting.
    double receive() {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return 0.0;
        const double h = places_[head % kPlaces].load(std::memory_order_relaxed);
        head_.store(head + 1, std::memory_order_release);
        return h;
    }

private:
    static constexpr std::size_t kPlaces = 64;
    std::atomic<double> places_[kPlaces] = {};
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

// Handles that any thread may put or take: cells, each empty (0.0) or holding one.
class Pool {
public:
    explicit Pool(std::size_t n) : cells_(n) {}
    double take(std::size_t c) { return cells_[c % cells_.size()].exchange(0.0); }
    // Puts h into cell c if it is empty; false if it holds a handle already.
    bool put(std::size_t c, double h) {
        double empty = 0.0;
        return cells_[c % cells_.size()].compare_exchange_strong(empty, h);
    }
    std::size_t size() const { return cells_.size(); }

private:
    std::vector<std::atomic<double>> cells_;
};

class PairgenBounds : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(load_pair_module("pairgen", module, pair)); }

    // Checks a pair that `k` was written into (SetValues(h, h + k, k)) and deletes it.
    void check_and_delete(double h) {
        const double k = (pair.Sum(h) - h) / 2.0;  // exact: whole numbers below 2^47
        if (pair.Multiply(h) != (h + k) * k || k <= 0.0) ++wrong;
        pair.DeleteClass(h);
        tally.deleted();
    }
    double make(double k) {
        const double h = pair.InitializeClass();
        if (h == 0.0) {
            ++wrong;
            return 0.0;
        }
        tally.made(h);
        pair.SetValues(h, h + k, k);
        return h;
    }

    HostModule module;
    PairExports pair;
    Tally tally;
    std::atomic<long> wrong{0};
};

// Many threads create, one deletes: a producer and consumer queue, 16 creators and one thread
// that retires their pairs, never more than 1000 alive. Freed slots must find their way back to
// the creators; left on the deleter's side, they pile up there while the creators make blocks.
TEST_F(PairgenBounds, ManyCreatorsOneDeleter) {
    constexpr int kCreators = 16;
    const auto deadline = std::chrono::steady_clock::now() + kCreatorsRunFor;
    std::vector<Channel> channels(kCreators);  // at most 16 * 64 pairs alive
    std::atomic<int> creating{kCreators};
    run_threads(kCreators + 1, 5u, [&](int t, std::mt19937&) {
        if (t < kCreators) {
            while (running(deadline)) {
                if (const double h = make(static_cast<double>(1 + t))) channels[t].send(h);
            }
            creating.fetch_sub(1);
            return;
        }
        for (;;) {
            const bool last = creating.load() == 0;  // then what is in the channels is all there is
            bool any = false;
            for (Channel& channel : channels) {
                while (const double h = channel.receive()) {
                    check_and_delete(h);
                    any = true;
                }
            }
            if (last && !any) break;
            if (!any) std::this_thread::yield();
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    tally.expect_within(kCreators);
}

// One thread creates, many delete: the pairs go to 8 threads in turn.
TEST_F(PairgenBounds, OneCreatorManyDeleters) {
    constexpr int kDeleters = 8;
    const auto deadline = std::chrono::steady_clock::now() + kRunFor;
    std::vector<Channel> channels(kDeleters);
    std::atomic<bool> creating{true};
    run_threads(kDeleters + 1, 6u, [&](int t, std::mt19937&) {
        if (t == kDeleters) {
            for (std::size_t i = 0; running(deadline); ++i) {
                if (const double h = make(1.0 + static_cast<double>(i % 1000))) channels[i % kDeleters].send(h);
            }
            creating.store(false);
            return;
        }
        for (;;) {
            const bool last = !creating.load();
            if (const double h = channels[t].receive()) {
                check_and_delete(h);
            } else if (last) {
                break;
            } else {
                std::this_thread::yield();
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    tally.expect_within(1);
}

// Threads that start and end all the time, each ending without a word to the module: 16 threads
// at a time, each making up to 300 pairs, deleting some of its own and some that ended threads
// left in a shared pool, and leaving others there. What an ended thread held must go to the
// threads that come after it.
TEST_F(PairgenBounds, ThreadsThatStartAndEnd) {
    constexpr int kSpawners = 16;
    const auto deadline = std::chrono::steady_clock::now() + kRunFor;
    Pool pool(2048);
    run_threads(kSpawners, 7u, [&](int s, std::mt19937& spawner_random) {
        while (running(deadline)) {
            const auto seed = static_cast<unsigned>(spawner_random());
            std::thread([&, s, seed] {
                std::mt19937 random(seed);
                std::vector<double> mine;
                const int n = 1 + static_cast<int>(random() % 300);
                for (int i = 0; i < n; ++i) {
                    if (const double h = make(static_cast<double>(1 + s))) mine.push_back(h);
                    if (random() % 4 == 0) {  // a pair some ended thread left
                        if (const double left = pool.take(random())) check_and_delete(left);
                    }
                }
                for (double h : mine) {
                    if (random() % 3 != 0 || !pool.put(random(), h)) check_and_delete(h);
                }
            }).join();
        }
    });
    for (std::size_t b = 0; b < pool.size(); ++b) {
        if (const double h = pool.take(b)) check_and_delete(h);
    }
    EXPECT_EQ(wrong.load(), 0);
    // Thread numbers: at most twice the threads that hold one at once, as the registry states
    // (ended threads' numbers are swept back only once new ones pass twice those found alive).
    tally.expect_within(2 * kSpawners);
}

// A pool of pairs that every thread takes from and gives to: 40 threads on 2048 shared cells,
// more threads than a registry with a fixed number of free lists has.
TEST_F(PairgenBounds, PairsPassedAroundAPool) {
    constexpr int kThreads = 40;
    const auto deadline = std::chrono::steady_clock::now() + kRunFor;
    Pool cells(2048);
    run_threads(kThreads, 8u, [&](int t, std::mt19937& random) {
        while (running(deadline)) {
            const std::size_t c = random();
            if (const double h = cells.take(c)) {
                check_and_delete(h);
                continue;
            }
            const double h = make(static_cast<double>(1 + t));
            if (h != 0.0 && !cells.put(c, h)) check_and_delete(h);  // another thread filled it meanwhile
        }
    });
    for (std::size_t c = 0; c < cells.size(); ++c) {
        if (const double h = cells.take(c)) check_and_delete(h);
    }
    EXPECT_EQ(wrong.load(), 0);
    tally.expect_within(kThreads);
}

// A slot serves 4,194,048 pairs, one per generation, and is then retired, so that no handle comes
// back: one pair made and deleted over and over on one thread (which gets its last freed slot back
// each time) uses exactly three slots in 2 * 4,194,048 + 2 creations, and never issues a handle
// twice. The bound's last term: slots made grow by one per 4,194,048 creations in a slot.
TEST_F(PairgenBounds, ASlotIsRetiredAfterEveryGenerationServedOnce) {
#if defined(KIT_SANITIZE_thread)
    GTEST_SKIP() << "one thread: nothing for ThreadSanitizer to see in 8.4 million calls that take 12 s under it";
#endif
    constexpr std::uint64_t kGenerations = (std::uint64_t{1} << 22) - (std::uint64_t{1} << 8);
    const double first = pair.InitializeClass();
    ASSERT_NE(first, 0.0);
    std::vector<std::uint64_t> slots{static_cast<std::uint64_t>(first) & kSlotMask};
    long came_back = 0;
    pair.DeleteClass(first);
    for (std::uint64_t i = 1; i < 2 * kGenerations + 2; ++i) {
        const double h = pair.InitializeClass();
        ASSERT_NE(h, 0.0);
        came_back += h == first;
        const std::uint64_t slot = static_cast<std::uint64_t>(h) & kSlotMask;
        if (slot != slots.back()) slots.push_back(slot);
        pair.DeleteClass(h);
    }
    EXPECT_EQ(came_back, 0);
    EXPECT_EQ(slots.size(), 3u) << "each slot serves every generation once, then the next one is taken";
}

}  // namespace
