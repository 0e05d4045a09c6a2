// A use of an object through OwnedRegistry's guard against a read of a trivially copyable value
// from a GenerationRegistry (the reference), each in a function of its own as an export's body
// would be, over the same number of live objects, in the same run. bench/run.sh prints the ratio.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "generation_registry.h"
#include "owned_registry.h"

namespace {

struct Pair {
    double x, y;
};
// The same two numbers, in an object that owns something (its destructor is not trivial).
struct OwnedPair {
    OwnedPair(double first, double second) : x(first), y(second) {}
    ~OwnedPair() { benchmark::DoNotOptimize(x); }
    OwnedPair(const OwnedPair&) = delete;
    OwnedPair& operator=(const OwnedPair&) = delete;
    double x, y;
};

GenerationRegistry<Pair> pairs;
OwnedRegistry<OwnedPair> owned_pairs;

#if defined(__GNUC__)
#define BENCH_NOINLINE __attribute__((noinline))
#else
#define BENCH_NOINLINE
#endif

BENCH_NOINLINE double read_product(double h) {
    Pair p{};
    return pairs.load(h, p) ? p.x * p.y : 0.0;
}

BENCH_NOINLINE double use_product(double h) {
    auto p = owned_pairs.use(h);
    return p ? p->x * p->y : 0.0;
}

// state.range(0) live objects, each read once an iteration.
void Load(benchmark::State& state) {
    std::vector<double> alive(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < alive.size(); ++i) {
        alive[i] = pairs.create();
        pairs.store(alive[i], Pair{static_cast<double>(i), 2.0});
    }
    double sum = 0;
    for (auto _ : state) {
        for (double h : alive) sum += read_product(h);
        benchmark::DoNotOptimize(sum);
    }
    for (double h : alive) pairs.remove(h);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Use(benchmark::State& state) {
    std::vector<double> alive(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < alive.size(); ++i) alive[i] = owned_pairs.create(static_cast<double>(i), 2.0);
    double sum = 0;
    for (auto _ : state) {
        for (double h : alive) sum += use_product(h);
        benchmark::DoNotOptimize(sum);
    }
    for (double h : alive) owned_pairs.remove(h);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(Load)->Name("OwnedUse/load")->Arg(1000)->Arg(65536);
BENCHMARK(Use)->Name("OwnedUse/guard")->Arg(1000)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
