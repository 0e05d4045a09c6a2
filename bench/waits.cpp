// What waits in pairgen, measured: each call timed on its own (the clock's own cost, printed first,
// is in every figure), while other threads write the same pair all the time.
//   - Multiply of one pair that 1 (then 7) other threads write without pause: the median, p99.9
//     and slowest read, and the most tries one read took (read_probe, pairgen built with a
//     count of tries);
//   - SetValues of one pair by 8 threads at once: median, p99.9, p99.99 and slowest write.
// Usage: waits [reads per case, default 2000000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host_loader.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Probe {
    InitializeFn initialize = nullptr;
    SetValuesFn set_values = nullptr;
    HandleFn multiply = nullptr, remove = nullptr, most_tries = nullptr;
};

double ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

// The value at quantile q of the times (sorted in place).
double at(std::vector<double>& times, double q) {
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, static_cast<std::size_t>(q * static_cast<double>(times.size())))];
}

void reads_beside_writers(const Probe& probe, int writers, long reads) {
    const double h = probe.initialize();
    std::atomic<bool> go{false}, done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            while (!go.load()) std::this_thread::yield();
            for (double k = 1.0; !done.load(std::memory_order_relaxed); k += 1.0) probe.set_values(h, k, w);
        });
    }
    go.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    probe.most_tries(0.0);
    std::vector<double> times(static_cast<std::size_t>(reads));
    double sum = 0.0;
    for (double& t : times) {
        const Clock::time_point a = Clock::now();
        sum += probe.multiply(h);
        t = ns(a, Clock::now());
    }
    const double tries = probe.most_tries(0.0);
    done.store(true);
    for (std::thread& thread : threads) thread.join();
    probe.remove(h);
    const double median = at(times, 0.5), p999 = at(times, 0.999), slowest = times.back();
    std::printf("Multiply beside %d writer(s) of the pair: median %.0f ns, p99.9 %.0f ns, slowest %.0f us; "
                "most tries of one read %.0f (%ld reads)%s\n",
                writers, median, p999, slowest / 1000.0, tries, reads, sum == 0.5 ? " " : "");
}

void writers_of_one_pair(const Probe& probe, int writers, long writes) {
    const double h = probe.initialize();
    std::atomic<int> ready{0};
    std::vector<std::vector<double>> times(static_cast<std::size_t>(writers));
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            std::vector<double>& mine = times[static_cast<std::size_t>(w)];
            mine.resize(static_cast<std::size_t>(writes));
            ready.fetch_add(1);
            while (ready.load() < writers) std::this_thread::yield();
            double k = 1.0;
            for (double& t : mine) {
                const Clock::time_point a = Clock::now();
                probe.set_values(h, k, w);
                t = ns(a, Clock::now());
                k += 1.0;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    probe.remove(h);
    std::vector<double> all;
    for (const auto& mine : times) all.insert(all.end(), mine.begin(), mine.end());
    const double median = at(all, 0.5), p999 = at(all, 0.999), p9999 = at(all, 0.9999), slowest = all.back();
    std::printf("SetValues by %d threads on one pair: median %.0f ns, p99.9 %.1f us, p99.99 %.1f us, slowest %.1f ms "
                "(%ld writes each)\n",
                writers, median, p999 / 1000.0, p9999 / 1000.0, slowest / 1e6, writes);
}

}  // namespace

int main(int argc, char** argv) {
    const long reads = argc > 1 ? std::atol(argv[1]) : 2000000;
    HostModule module;
    if (!module.open(HostModule::beside_executable("read_probe"))) {
        std::fprintf(stderr, "waits: %s\n", module.error().c_str());
        return 1;
    }
    Probe probe{module.function<InitializeFn>("InitializeClass"), module.function<SetValuesFn>("SetValues"),
                module.function<HandleFn>("Multiply"), module.function<HandleFn>("DeleteClass"),
                module.function<HandleFn>("MostTries")};
    if (!probe.initialize || !probe.set_values || !probe.multiply || !probe.remove || !probe.most_tries) {
        std::fprintf(stderr, "waits: read_probe lacks an export\n");
        return 1;
    }
    std::vector<double> clock(100000);
    for (double& t : clock) {
        const Clock::time_point a = Clock::now();
        t = ns(a, Clock::now());
    }
    std::printf("clock: %.0f ns a reading (median), in every figure below\n", at(clock, 0.5));
    for (int writers : {1, 7}) reads_beside_writers(probe, writers, reads);
    writers_of_one_pair(probe, 8, reads / 8);
    return 0;
}
