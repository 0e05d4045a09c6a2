// Every export against reference code measured in the same run (bench/reference.cpp). Modules and
// references are loaded by path and called through looked-up pointers, as a host calls them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// Multiply alone over 4096 live pairs: the read path.
void MultiplyOnly(benchmark::State& state, const char* which) {
    const PairApi api = pair_api(which);
    std::vector<double> alive(4096);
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

// Each thread with its own 1000 pairs: delete the oldest, create, set, multiply. Run on 1 and 8
// threads: the speed-up shows what the threads share.
void ThreadsOwnPairs(benchmark::State& state, const char* which) {
    const PairApi api = pair_api(which);
    std::vector<double> alive(1000);
    for (double& h : alive) h = api.initialize();
    std::size_t oldest = 0;
    double sum = 0;
    for (auto _ : state) {
        api.remove(alive[oldest]);
        const double h = api.initialize();
        alive[oldest] = h;
        api.set_values(h, static_cast<double>(oldest), 2.0);
        sum += api.multiply(h);
        oldest = oldest + 1 == alive.size() ? 0 : oldest + 1;
    }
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
void Concat(benchmark::State& state, const char* which) {
    const std::string name = which;
    HostModule& module = loaded(name == "numtext" ? "numtext" : "bench_reference");
    const auto concat = need<CharArraysFn>(
        module, name == "numtext" ? "SampleFunctionCharArrays" : name == "limit" ? "LimitConcat" : "CopyConcat");
    const std::string a(static_cast<std::size_t>(state.range(0)), 'a'), b(static_cast<std::size_t>(state.range(0)), 'b');
    for (auto _ : state) benchmark::DoNotOptimize(concat(a.c_str(), b.c_str()));
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

const int registered = [] {
    for (const char* which : kPairFamilies) {
        benchmark::RegisterBenchmark((std::string("CreateDelete/") + which).c_str(), CreateDelete, which);
    }
    for (const char* which : kPairFamilies) {
        benchmark::RegisterBenchmark((std::string("SetMultiply/") + which).c_str(), SetMultiply, which);
    }
    for (const char* which : {"pairgen", "limit", "cas"}) {
        benchmark::RegisterBenchmark((std::string("Multiply/") + which).c_str(), MultiplyOnly, which);
    }
    // Only modules whose every export may run on any thread, and the heap reference.
    for (const char* which : {"pairgen", "limit"}) {
        benchmark::RegisterBenchmark((std::string("ThreadsOwnPairs/") + which).c_str(), ThreadsOwnPairs, which)
            ->Threads(1)->Threads(8)->UseRealTime();
    }
    benchmark::RegisterBenchmark("ThreadsSharedPairs/pairgen", ThreadsSharedPairs, "pairgen")->Threads(8)->UseRealTime();
    for (const char* which : {"numtext", "limit", "memcpy"}) {
        benchmark::RegisterBenchmark((std::string("Concat/") + which).c_str(), Concat, which)
            ->Arg(8)->Arg(1024)->Arg(1 << 20);
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
