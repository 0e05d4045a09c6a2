// Threads for the stress tests, started together so that their calls overlap from the first.
#pragma once

#include <atomic>
#include <random>
#include <thread>
#include <vector>

// Threads wait here until all have arrived (spinning: the standard barrier's waits hang under
// Wine).
class SpinBarrier {
public:
    explicit SpinBarrier(int count) : count_(count) {}
    void arrive_and_wait() {
        const int phase = phase_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
            arrived_.store(0, std::memory_order_relaxed);
            phase_.fetch_add(1, std::memory_order_release);
            return;
        }
        while (phase_.load(std::memory_order_acquire) == phase) std::this_thread::yield();
    }

private:
    const int count_;
    std::atomic<int> arrived_{0}, phase_{0};
};

// Starts `count` threads running body(thread index, its random numbers, seeded with seed + the
// index), lets them go at once, and joins them.
template <class Body>
void run_threads(int count, unsigned seed, Body body) {
    SpinBarrier start(count);
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(seed + static_cast<unsigned>(t));
            start.arrive_and_wait();
            body(t, random);
        });
    }
    for (std::thread& thread : threads) thread.join();
}
