// What a new thread pays for its first InitializeClass when thousands of threads hold numbers,
// against the heap's `new` (bench/reference.cpp's Limit*) measured in the same run:
//   ThreadsTogether/<family>  4000 threads released at once, each making 3 pairs: the time from
//                             the release until the last has made its pairs (thread starts and
//                             joins outside it);
//   FirstCreate/<family>      beside 4000 threads that each made a pair of both families and
//                             wait, a thread started alone times its first call (it then deletes
//                             the pair and ends, as the threads of a pool that is renewed do).
// The holders are started when FirstCreate first runs, so the cases run in the order registered
// (no interleaving); bench/run.sh prints the ratios.
#include <benchmark/benchmark.h>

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

constexpr int kThreads = 4000;

struct Family {
    InitializeFn initialize = nullptr;
    HandleFn remove = nullptr;
};

HostModule& loaded(const char* name) {
    static HostModule pairgen, reference;
    HostModule& module = std::string(name) == "pairgen" ? pairgen : reference;
    if (!module.is_open() && !module.open(HostModule::beside_executable(name))) {
        std::fprintf(stderr, "cannot load %s: %s\n", name, module.error().c_str());
        std::exit(1);
    }
    return module;
}

// "pairgen" or "limit" (the heap's new and delete).
Family family(const std::string& which) {
    const bool limit = which == "limit";
    HostModule& module = loaded(limit ? "bench_reference" : "pairgen");
    Family f{module.function<InitializeFn>(limit ? "LimitInitializeClass" : "InitializeClass"),
             module.function<HandleFn>(limit ? "LimitDeleteClass" : "DeleteClass")};
    if (f.initialize == nullptr || f.remove == nullptr) {
        std::fprintf(stderr, "missing exports in %s\n", which.c_str());
        std::exit(1);
    }
    return f;
}

void ThreadsTogether(benchmark::State& state, const char* which) {
    const Family f = family(which);
    for (auto _ : state) {
        std::atomic<bool> go{false};
        std::atomic<int> left{kThreads};
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                go.wait(false);
                const double pairs[3] = {f.initialize(), f.initialize(), f.initialize()};
                if (left.fetch_sub(1) == 1) {
                    done.store(true);
                    done.notify_one();
                }
                for (double h : pairs) f.remove(h);
            });
        }
        const auto begin = std::chrono::steady_clock::now();
        go.store(true);
        go.notify_all();
        done.wait(false);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        for (std::thread& thread : threads) thread.join();
    }
}

// Threads that made a pair of each family and wait to the end of the run, started one by one.
class Holders {
public:
    Holders() {
        const Family families[] = {family("pairgen"), family("limit")};
        threads_.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            std::atomic<bool> made{false};
            threads_.emplace_back([&, families] {
                const double pairs[2] = {families[0].initialize(), families[1].initialize()};
                made.store(true);
                made.notify_one();
                release_.wait(false);
                families[0].remove(pairs[0]);
                families[1].remove(pairs[1]);
            });
            made.wait(false);
        }
    }
    ~Holders() {
        release_.store(true);
        release_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

private:
    std::atomic<bool> release_{false};
    std::vector<std::thread> threads_;
};
Holders* holders = nullptr;

// Also the median and the 99th percentile of the threads' times, as counters (the mean of a
// renewed pool counts the one thread in thousands that sweeps).
void FirstCreate(benchmark::State& state, const char* which) {
    const Family f = family(which);
    if (holders == nullptr) holders = new Holders;
    std::vector<double> times;
    times.reserve(kThreads);
    for (auto _ : state) {
        double seconds = 0.0;
        std::thread([&] {
            const auto begin = std::chrono::steady_clock::now();
            const double h = f.initialize();
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            f.remove(h);
        }).join();
        state.SetIterationTime(seconds);
        times.push_back(seconds);
    }
    std::sort(times.begin(), times.end());
    state.counters["median_us"] = times[times.size() / 2] * 1e6;
    state.counters["p99_us"] = times[times.size() * 99 / 100] * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    for (const char* which : {"pairgen", "limit"}) {
        benchmark::RegisterBenchmark((std::string("ThreadsTogether/") + which).c_str(), ThreadsTogether, which)
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    for (const char* which : {"pairgen", "limit"}) {
        benchmark::RegisterBenchmark((std::string("FirstCreate/") + which).c_str(), FirstCreate, which)
            ->UseManualTime()->Iterations(kThreads)->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    delete holders;
    benchmark::Shutdown();
    return 0;
}
