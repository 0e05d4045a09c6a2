// Every export against reference code measured in the same run (bench/reference.cpp). Modules and
// references are loaded by path and called through looked-up pointers, as a host calls them.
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

// One pair family: the kit's five exports, or a reference's under its prefix.
struct PairApi {
    InitializeFn initialize = nullptr;
    HandleFn remove = nullptr;
    SetValuesFn set_values = nullptr;
    HandleFn multiply = nullptr;
};

HostModule& loaded(const std::string& module) {
    static std::vector<std::pair<std::string, HostModule*>> modules;
    for (auto& [name, m] : modules) {
        if (name == module) return *m;
    }
    auto* m = new HostModule;  // kept for the whole run
    if (!m->open(HostModule::beside_executable(module))) {
        std::fprintf(stderr, "cannot load %s: %s\n", module.c_str(), m->error().c_str());
        std::exit(1);
    }
    modules.emplace_back(module, m);
    return *m;
}

template <class Fn>
Fn need(HostModule& module, const std::string& name) {
    auto fn = module.function<Fn>(name.c_str());
    if (fn == nullptr) {
        std::fprintf(stderr, "missing export %s: %s\n", name.c_str(), module.error().c_str());
        std::exit(1);
    }
    return fn;
}

// "pairslots" -> the module's exports; "limit", "map" or "cas" -> the reference's.
PairApi pair_api(const std::string& which) {
    const bool reference = which == "limit" || which == "map" || which == "cas";
    HostModule& module = loaded(reference ? "bench_reference" : which);
    const std::string prefix = which == "limit" ? "Limit" : which == "map" ? "Map" : which == "cas" ? "Cas" : "";
    return {need<InitializeFn>(module, prefix + "InitializeClass"), need<HandleFn>(module, prefix + "DeleteClass"),
            need<SetValuesFn>(module, prefix + "SetValues"), need<HandleFn>(module, prefix + "Multiply")};
}

const char* const kPairFamilies[] = {"pairslots", "pairaddr", "pairbits", "pairgen", "limit", "map", "cas"};

// Create-then-delete with a thousand pairs alive: each iteration deletes the oldest and makes one.
void CreateDelete(benchmark::State& state, const char* which) {
    const PairApi api = pair_api(which);
    std::vector<double> alive(1000);
    for (double& h : alive) h = api.initialize();
    std::size_t oldest = 0;
    for (auto _ : state) {
        api.remove(alive[oldest]);
        alive[oldest] = api.initialize();
        oldest = oldest + 1 == alive.size() ? 0 : oldest + 1;
    }
    for (double h : alive) api.remove(h);
    state.SetItemsProcessed(state.iterations());
}

// One uncontended compare-and-swap, alone in a loop: the least that the claim in a delete safe
// beside other threads' writes costs on this machine (no module takes part).
void CompareAndSwapAlone(benchmark::State& state) {
    std::atomic<std::uint64_t> word{0};
    std::uint64_t seen = 0;
    for (auto _ : state) {
        while (!word.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed)) {}
    }
    benchmark::DoNotOptimize(seen);
}

// SetValues then Multiply over 4096 live pairs.
void SetMultiply(benchmark::State& state, const char* which) {
    const PairApi api = pair_api(which);
    std::vector<double> alive(4096);
    for (double& h : alive) h = api.initialize();
    double sum = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < alive.size(); ++i) {
            api.set_values(alive[i], static_cast<double>(i), 2.0);
            sum += api.multiply(alive[i]);
        }
        benchmark::DoNotOptimize(sum);
    }
    for (double h : alive) api.remove(h);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(alive.size()));
}

// Multiply alone over state.range(0) live pairs (1000, 4096, 65536): the read path, from the
// caches nearest the core to the last level.
void MultiplyOnly(benchmark::State& state, const char* which) {
    const PairApi api = pair_api(which);
    std::vector<double> alive(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < alive.size(); ++i) {
        alive[i] = api.initialize();
        api.set_values(alive[i], static_cast<double>(i), 2.0);
    }
    double sum = 0;
    for (auto _ : state) {
        for (double h : alive) sum += api.multiply(h);
        benchmark::DoNotOptimize(sum);
    }
    for (double h : alive) api.remove(h);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(alive.size()));
}

// The same, each call's result kept apart: no chain of additions between calls, so the read
// path's own latency is not hidden behind the sum's (a host that stores each result pays this).
void MultiplyApart(benchmark::State& state, const char* which) {
    const PairApi api = pair_api(which);
    std::vector<double> alive(static_cast<std::size_t>(state.range(0))), results(alive.size());
    for (std::size_t i = 0; i < alive.size(); ++i) {
        alive[i] = api.initialize();
        api.set_values(alive[i], static_cast<double>(i), 2.0);
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < alive.size(); ++i) results[i] = api.multiply(alive[i]);
        benchmark::DoNotOptimize(results.data());
        benchmark::ClobberMemory();
    }
    for (double h : alive) api.remove(h);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(alive.size()));
}

// Each thread with its own 1000 pairs: delete the oldest, create, set, multiply, then set and
// multiply another of its own (one made long before: the pattern a user measured). Run on 1 and
// 8 threads: the speed-up shows what the threads share.
// One such cycle on a thread's own pairs.
double own_cycle(const PairApi& api, std::vector<double>& alive, std::size_t& oldest) {
    api.remove(alive[oldest]);
    const double h = api.initialize();
    alive[oldest] = h;
    api.set_values(h, static_cast<double>(oldest), 2.0);
    double product = api.multiply(h);
    const double other = alive[(oldest * 7 + 13) % alive.size()];
    api.set_values(other, static_cast<double>(oldest), 3.0);
    product += api.multiply(other);
    oldest = oldest + 1 == alive.size() ? 0 : oldest + 1;
    return product;
}

void ThreadsOwnPairs(benchmark::State& state, const char* which) {
    const PairApi api = pair_api(which);
    std::vector<double> alive(1000);
    for (double& h : alive) h = api.initialize();
    std::size_t oldest = 0;
    double sum = 0;
    for (auto _ : state) sum += own_cycle(api, alive, oldest);
    benchmark::DoNotOptimize(sum);
    for (double h : alive) api.remove(h);
    state.SetItemsProcessed(state.iterations());
}

// All threads on 64 shared handles: reading, setting, and now and then replacing a pair.
std::atomic<double> g_shared[64];
void ThreadsSharedPairs(benchmark::State& state, const char* which) {
    const PairApi api = pair_api(which);
    if (state.thread_index() == 0) {
        for (auto& cell : g_shared) cell.store(api.initialize());
    }
    std::uint32_t random = 12345u + static_cast<std::uint32_t>(state.thread_index());
    double sum = 0;
    for (auto _ : state) {
        random = random * 1664525u + 1013904223u;
        std::atomic<double>& cell = g_shared[(random >> 8) % 64];
        const double h = cell.load(std::memory_order_acquire);
        switch ((random >> 20) % 8) {
            case 0: {
                const double made = api.initialize();
                double expected = h;
                api.remove(cell.compare_exchange_strong(expected, made) ? h : made);
                break;
            }
            case 1: case 2: case 3: api.set_values(h, 1.0, 2.0); break;
            default: sum += api.multiply(h);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

// Two texts of state.range(0) bytes each.
// A typed export (typed.h) against the same written by hand: "typed" or "hand"; each kind of
// export: a double one, a text one, one that takes a handle.
void Typed(benchmark::State& state, const char* which, const char* kind) {
    HostModule& module = loaded(std::string(which) == "typed" ? "bench_typed" : "bench_by_hand");
    using Numbers = double(DBLKIT_CALL*)(double, double);
    using Label = const char*(DBLKIT_CALL*)(double);
    using Number = double(DBLKIT_CALL*)(double);
    const std::string k = kind;
    if (k == "double") {
        const auto scale = need<Numbers>(module, "BenchScale");
        double x = 1.0;
        for (auto _ : state) {
            x = scale(x, 1.0000001);
            benchmark::DoNotOptimize(x);
        }
    } else if (k == "text") {
        const auto label = need<Label>(module, "BenchLabel");
        double n = 0;
        for (auto _ : state) {
            const char* text = label(n);
            benchmark::DoNotOptimize(text);
            n += 1;
        }
    } else {
        const double box = need<Number>(module, "BenchBoxNew")(2.5);
        const auto value = need<Number>(module, "BenchBoxValue");
        for (auto _ : state) {
            double v = value(box);
            benchmark::DoNotOptimize(v);
        }
    }
}

void Concat(benchmark::State& state, const char* which) {
    const std::string name = which;
    HostModule& module = loaded(name == "numtext" ? "numtext" : "bench_reference");
    const auto concat = need<CharArraysFn>(
        module, name == "numtext" ? "SampleFunctionCharArrays" : name == "limit" ? "LimitConcat" : "CopyConcat");
    const std::string a(static_cast<std::size_t>(state.range(0)), 'a'), b(static_cast<std::size_t>(state.range(0)), 'b');
    for (auto _ : state) benchmark::DoNotOptimize(concat(a.c_str(), b.c_str()));
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

// The same cycles on threads of this program's own, which stay for the whole loop: each of 1 or 8
// threads runs 2,000,000 cycles on its own 1000 pairs and times them; nanoseconds a cycle, the
// mean over the threads. The library's threaded cases make their threads anew for every
// repetition, and their speed-ups swing from run to run on a shared machine; these are steadier.
double steady_cycle_ns(const PairApi& api, int threads) {
    constexpr long kCycles = 2000000;
    std::atomic<int> ready{0};
    std::vector<double> ns(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::vector<double> alive(1000);
            for (double& h : alive) h = api.initialize();
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            std::size_t oldest = 0;
            double sum = 0;
            const auto begin = std::chrono::steady_clock::now();
            for (long i = 0; i < kCycles; ++i) sum += own_cycle(api, alive, oldest);
            const auto end = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(sum);
            ns[static_cast<std::size_t>(t)] = std::chrono::duration<double, std::nano>(end - begin).count() / kCycles;
            for (double h : alive) api.remove(h);
        });
    }
    for (std::thread& thread : pool) thread.join();
    double total = 0;
    for (double n : ns) total += n;
    return total / threads;
}

// Prints, for pairgen and the heap reference, the median of three rounds of 1 and of 8 threads.
int steady_threads() {
    double speedup[2] = {};
    int k = 0;
    for (const char* which : {"pairgen", "limit"}) {
        const PairApi api = pair_api(which);
        double one[3], eight[3];
        for (int round = 0; round < 3; ++round) {
            one[round] = steady_cycle_ns(api, 1);
            eight[round] = steady_cycle_ns(api, 8);
        }
        std::sort(one, one + 3);
        std::sort(eight, eight + 3);
        speedup[k++] = 8.0 * one[1] / eight[1];
        std::printf("%-10s %5.1f ns a cycle on 1 thread, %5.1f on each of 8: %4.2fx\n", which, one[1], eight[1],
                    8.0 * one[1] / eight[1]);
    }
    const double ratio = speedup[0] / speedup[1];
    std::printf("%4.2f of the reference's speed-up (target >= 0.70) %s\n", ratio, ratio >= 0.7 ? "ok" : "MISSED");
    return 0;
}

const int registered = [] {
    benchmark::RegisterBenchmark("CompareAndSwap/alone", CompareAndSwapAlone);
    for (const char* which : kPairFamilies) {
        benchmark::RegisterBenchmark((std::string("CreateDelete/") + which).c_str(), CreateDelete, which);
    }
    for (const char* which : kPairFamilies) {
        benchmark::RegisterBenchmark((std::string("SetMultiply/") + which).c_str(), SetMultiply, which);
    }
    for (const char* which : {"pairgen", "limit", "cas"}) {
        benchmark::RegisterBenchmark((std::string("Multiply/") + which).c_str(), MultiplyOnly, which)
            ->Arg(1000)->Arg(4096)->Arg(65536);
        benchmark::RegisterBenchmark((std::string("MultiplyApart/") + which).c_str(), MultiplyApart, which)
            ->Arg(1000)->Arg(4096)->Arg(65536);
    }
    // Only modules whose every export may run on any thread, and the heap reference.
    for (const char* which : {"pairgen", "limit"}) {
        benchmark::RegisterBenchmark((std::string("ThreadsOwnPairs/") + which).c_str(), ThreadsOwnPairs, which)
            ->Threads(1)->Threads(8)->UseRealTime();
    }
    benchmark::RegisterBenchmark("ThreadsSharedPairs/pairgen", ThreadsSharedPairs, "pairgen")->Threads(8)->UseRealTime();
    for (const char* kind : {"double", "text", "handle"}) {
        for (const char* which : {"typed", "hand"}) {
            benchmark::RegisterBenchmark((std::string("Typed/") + kind + "/" + which).c_str(), Typed, which, kind);
        }
    }
    for (const char* which : {"numtext", "limit", "memcpy"}) {
        benchmark::RegisterBenchmark((std::string("Concat/") + which).c_str(), Concat, which)
            ->Arg(8)->Arg(1024)->Arg(1 << 20);
    }
    return 0;
}();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--steady-threads") return steady_threads();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
