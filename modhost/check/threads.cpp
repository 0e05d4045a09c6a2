// With --threads: the pair protocol from many threads at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <atomic>
#include <mutex>
#include <thread>

#include "call_parser.h"
#include "checks.h"

namespace check {

void check_threads(Probe& probe) {
    PairExports pair;
    HostModule again;
    if (!bind_pair_module(probe, again, pair)) return;
    constexpr int kThreads = 8, kRounds = 20000, kKept = 4;
    const bool replay = !probe.options().trusted;
    std::atomic<int> wrong{0};
    std::mutex first_mutex;
    std::string first;
    auto report = [&](const std::string& what) {
        // Relaxed: a count, read after join(), which orders it; the first message has its mutex.
        if (wrong.fetch_add(1, std::memory_order_relaxed) == 0) {
            const std::lock_guard lock(first_mutex);
            first = what;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            struct Kept {
                double handle, a, b;
            };
            std::vector<Kept> kept;
            double stale = 0.0;
            for (int round = 0; round < kRounds; ++round) {
                const double a = t * 1048576.0 + round, b = 1.0 + (t * 64 + round % 64) / 1024.0;
                const double h = pair.InitializeClass();
                pair.SetValues(h, a, b);
                if (pair.Multiply(h) != a * b || pair.Sum(h) != a + b) {
                    report("a new pair read values it was not given (thread " + std::to_string(t) + ")");
                }
                kept.push_back({h, a, b});
                if (kept.size() > kKept) {
                    const Kept old = kept.front();
                    kept.erase(kept.begin());
                    if (pair.Multiply(old.handle) != old.a * old.b || pair.Sum(old.handle) != old.a + old.b) {
                        report("a pair lost its values to another thread's calls (thread " + std::to_string(t) + ")");
                    }
                    pair.DeleteClass(old.handle);
                    if (replay && stale != 0.0) {
                        pair.SetValues(stale, -1.0, -1.0);
                        pair.DeleteClass(stale);
                    }
                    stale = old.handle;
                }
            }
            for (const Kept& k : kept) pair.DeleteClass(k.handle);
        });
    }
    for (std::thread& thread : threads) thread.join();
    if (wrong.load(std::memory_order_relaxed) > 0) {
        probe.fail_plain(std::to_string(wrong.load(std::memory_order_relaxed)) + " wrong results from " + std::to_string(kThreads) +
                         " threads: " + first);
    }
    probe.note(std::to_string(kThreads) + " threads x " + std::to_string(kRounds) + " pairs" +
               (replay ? ", deleted handles replayed" : ""));
    probe.close();
}

}  // namespace check
