// Every export against reference code measured in the same run (bench/reference.cpp). Modules and
// references are loaded by path and called through looked-up pointers, as a host calls them.
#include <benchmark/benchmark.h>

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

// "pairslots" -> the module's exports; "limit" or "map" -> the reference's.
PairApi pair_api(const std::string& which) {
    const bool reference = which == "limit" || which == "map";
    HostModule& module = loaded(reference ? "bench_reference" : which);
    const std::string prefix = which == "limit" ? "Limit" : which == "map" ? "Map" : "";
    return {need<InitializeFn>(module, prefix + "InitializeClass"), need<HandleFn>(module, prefix + "DeleteClass"),
            need<SetValuesFn>(module, prefix + "SetValues"), need<HandleFn>(module, prefix + "Multiply")};
}

const char* const kPairFamilies[] = {"pairslots", "pairaddr", "pairbits", "pairgen", "limit", "map"};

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
    for (const char* which : {"numtext", "limit", "memcpy"}) {
        benchmark::RegisterBenchmark((std::string("Concat/") + which).c_str(), Concat, which)
            ->Arg(8)->Arg(1024)->Arg(1 << 20);
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
