#!/usr/bin/env bash
# Builds the benchmark, runs it with repetitions (interleaved, so that drift hits every case alike)
# and prints each case's median as a ratio to its reference from the same run (CPU time for the
# cases on one thread, wall time for those on many).
# Usage: bench/run.sh [repetitions, default 15]
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-15}
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target bench_exports owned_use peak_pairs latency waits thread_starts >/dev/null
out=build/default/bench.json
pin=""; command -v taskset >/dev/null && pin="taskset -c $(( $(nproc) - 1 ))"  # one core: less drift
$pin build/default/bin/bench_exports --benchmark_repetitions="$repetitions" --benchmark_min_time=0.2 \
  --benchmark_filter=-Threads \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
# The cases on 1 and 8 threads, on every core.
threads_out=build/default/bench_threads.json
build/default/bin/bench_exports --benchmark_repetitions="$repetitions" --benchmark_min_time=0.2 \
  --benchmark_filter='^Threads' \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$threads_out" --benchmark_out_format=json >/dev/null
echo "machine: $(nproc) cores; medians of $repetitions repetitions"
python3 - "$out" "$threads_out" <<'PY'
import json, sys
# CPU time: what the measuring thread ran, which other work on a shared machine does not inflate
# (a thread waiting for the processor adds wall time to one case and not to its reference).
runs = {b["run_name"]: b["cpu_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
rates = {b["run_name"]: b["items_per_second"] for b in json.load(open(sys.argv[2]))["benchmarks"]
         if b.get("aggregate_name") == "median"}
def line(case, reference, target, faster=False):
    a, b = runs[case], runs[reference]
    ratio = b / a if faster else a / b
    word = "faster than" if faster else "x"
    ok = ratio >= target if faster else ratio <= target
    print(f"{case:28s} {ratio:5.2f} {'x faster than' if faster else 'x'} {reference:22s} "
          f"(target {'>=' if faster else '<='} {target:.2f}) {'ok' if ok else 'MISSED'}")
for m in ("pairslots", "pairaddr", "pairbits"):
    line(f"CreateDelete/{m}", "CreateDelete/limit", 1.15)
line("CreateDelete/pairgen", "CreateDelete/limit", 1.00)  # safe on any thread, against the heap's cycle
# The heap's cycle with the one compare-and-swap that a delete safe beside other threads' writes makes.
print(f"{'CreateDelete/pairgen':28s} {runs['CreateDelete/pairgen'] / runs['CreateDelete/cas']:5.2f} x CreateDelete/cas "
      "(the heap's cycle and one compare-and-swap, for scale)")
# The claim alone: one uncontended compare-and-swap in a loop, against the heap's whole cycle.
print(f"{'CompareAndSwap/alone':28s} {runs['CompareAndSwap/alone'] / runs['CreateDelete/limit']:5.2f} x CreateDelete/limit "
      "(the one read-modify-write a safe delete makes, for scale)")
for m in ("pairslots", "pairaddr", "pairbits"):
    line(f"SetMultiply/{m}", "SetMultiply/limit", 1.25)
# pairgen against the least a write safe for concurrent readers costs (one compare-and-swap).
line("SetMultiply/pairgen", "SetMultiply/cas", 1.25)
for size in (1000, 4096, 65536):  # the read path, against an unchecked read: results summed, and kept apart
    line(f"Multiply/pairgen/{size}", f"Multiply/limit/{size}", 1.30)
    line(f"MultiplyApart/pairgen/{size}", f"MultiplyApart/limit/{size}", 1.30)
for case in ("SetMultiply/pairgen", "SetMultiply/cas"):
    print(f"{case:28s} {runs[case] / runs['SetMultiply/limit']:5.2f} x SetMultiply/limit (unchecked, for scale)")
def speedup(family):
    return rates[f"ThreadsOwnPairs/{family}/real_time/threads:8"] / rates[f"ThreadsOwnPairs/{family}/real_time/threads:1"]
ratio = speedup("pairgen") / speedup("limit")
print(f"{'ThreadsOwnPairs 1->8':28s} pairgen {speedup('pairgen'):4.2f}x, heap reference {speedup('limit'):4.2f}x: "
      f"{ratio:4.2f} of the reference's speed-up (target >= 0.70) {'ok' if ratio >= 0.7 else 'MISSED'}")
shared = rates["ThreadsSharedPairs/pairgen/real_time/threads:8"]
print(f"{'ThreadsSharedPairs/pairgen':28s} 8 threads on 64 shared pairs: {shared / 1e6:.1f} M calls/s")
line("SetMultiply/pairslots", "SetMultiply/map", 2.0, faster=True)
line("SetMultiply/limit", "SetMultiply/map", 2.0, faster=True)
for kind in ("double", "text", "handle"):  # a typed export against the same written by hand
    line(f"Typed/{kind}/typed", f"Typed/{kind}/hand", 1.05)
for size in (8, 1024, 1048576):
    line(f"Concat/numtext/{size}", f"Concat/limit/{size}", 1.10)
for size in (8, 1024, 1048576):
    print(f"{'Concat/numtext/' + str(size):28s} {runs[f'Concat/numtext/{size}'] / runs[f'Concat/memcpy/{size}']:5.2f} x Concat/memcpy/{size} (memcpy alone, for scale)")
PY

# A use through OwnedRegistry's guard against the registry's read of a trivially copyable value.
owned_out=build/default/owned_use.json
$pin build/default/bin/owned_use --benchmark_repetitions="$repetitions" --benchmark_min_time=0.2 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$owned_out" --benchmark_out_format=json >/dev/null
python3 - "$owned_out" <<'PY'
import json, sys
runs = {b["run_name"]: b["cpu_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
for size in (1000, 65536):
    ratio = runs[f"OwnedUse/guard/{size}"] / runs[f"OwnedUse/load/{size}"]
    print(f"{'OwnedUse/guard/' + str(size):28s} {ratio:5.2f} x OwnedUse/load/{size:<13d} "
          f"(target <= 1.50) {'ok' if ratio <= 1.5 else 'MISSED'}")
PY

# The 1 -> 8 thread case again, on threads that stay for the whole loop (steadier than the above).
echo "ThreadsOwnPairs 1->8 on threads of its own:"
build/default/bin/bench_exports --steady-threads | sed 's/^/  /'

# Peak heap of a million live pairs, against the pairs themselves.
if command -v valgrind >/dev/null; then
  for module in pairslots pairgen; do
    valgrind --tool=massif --massif-out-file=build/default/massif.$module.out build/default/bin/peak_pairs $module >/dev/null 2>&1
    python3 - build/default/massif.$module.out $module <<'PY'
import re, sys
snapshots = open(sys.argv[1]).read().split("snapshot=")[1:]
def total(s):
    return sum(int(re.search(rf"{k}=(\d+)", s).group(1)) for k in ("mem_heap_B", "mem_heap_extra_B"))
peak = max(snapshots, key=total)
useful = int(re.search(r"mem_heap_B=(\d+)", peak).group(1))
pairs = 1_000_000
module = sys.argv[2]
if module == "pairslots":
    print(f"pairslots, 1M live pairs: peak heap {total(peak)/pairs:.1f} B/pair ({useful/pairs:.1f} B requested); "
          f"the pairs alone: 16 B + header = 24 B/pair; the registry at peak: {(useful - 16*pairs)/pairs:.1f} B/slot "
          f"(one pointer + one id = 12 B)")
else:
    ok = "ok" if total(peak) / pairs <= 41 else "MISSED"
    print(f"pairgen, 1M live pairs:   peak heap {total(peak)/pairs:.1f} B/pair ({useful/pairs:.1f} B requested; "
          f"8 B of state + two copies of 16 B) (target <= 41.0) {ok}")
PY
  done
fi

# The slowest InitializeClass while each registry grows to 16,777,216 live pairs.
build/default/bin/latency

# What waits: reads of a pair that other threads write all the time, writes of one pair by 8 threads.
build/default/bin/waits

# A new thread's first InitializeClass beside 4000 threads holding numbers, and 4000 threads
# released at once making 3 pairs each, against the heap's new in the same run (wall time).
starts_out=build/default/bench_starts.json
build/default/bin/thread_starts --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$starts_out" --benchmark_out_format=json >/dev/null
python3 - "$starts_out" <<'PY'
import json, sys
median = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
def case(name, family):
    return median[f"{name}/{family}/iterations:{4000 if name == 'FirstCreate' else 1}/manual_time"]
# The median thread's first call (FirstCreate), the whole release (ThreadsTogether), each against the heap's.
for name, key, target in (("FirstCreate", "median_us", 3.0), ("ThreadsTogether", "real_time", 1.5)):
    mine, heap = case(name, "pairgen")[key], case(name, "limit")[key]
    print(f"{name + '/pairgen':28s} {mine / heap:5.2f} x {name + '/limit':22s} (target <= {target:.2f}) "
          f"{'ok' if mine / heap <= target else 'MISSED'}")
first = case("FirstCreate", "pairgen")
print(f"{'FirstCreate/pairgen':28s} median {first['median_us']:.1f} us, p99 {first['p99_us']:.1f} us, mean {first['real_time']:.1f} us")
PY
