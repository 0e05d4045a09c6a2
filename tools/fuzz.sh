#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each for a fixed time, from the seeds in
# tests/fuzz/corpus/. New inputs go to a scratch folder, not into the repository.
# Usage: tools/fuzz.sh [seconds per target, default 20] [target ...]
# Exits non-zero if a target finds a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(pairslots pairgen numtext call_parser)

# (KIT_FUZZ_BUILT=1: tools/test.sh has built them, and runs several of these at once.)
if [ -z "${KIT_FUZZ_BUILT:-}" ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
fi
for target in "${targets[@]}"; do
  work=build/fuzz/corpus/$target
  mkdir -p "$work"
  log=build/fuzz/$target.log
  echo "== fuzz_$target for ${seconds}s"
  if ! build/fuzz/bin/fuzz_$target -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=build/fuzz/ "$work" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz_$target: FAILED (log: $log)"
    exit 1
  fi
  grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$log" | sed "s/^/fuzz_$target: /"
done
