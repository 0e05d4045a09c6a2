#!/usr/bin/env bash
# modhost --check's verdicts beside a CPU hog: the same as on an idle machine, or the checker
# judges by the machine's load. Starts 8 busy processes a core (at the same priority as the
# tests), runs the tests of modhost --check of a preset that is already built (its table of
# fixture modules, its other cases and each module's check_ test: ctest -R 'check_|Check'), stops
# the hog, and prints the load average seen and ctest's summary.
# Usage: tools/load_check.sh [PRESET [CTEST ARGUMENT...]]   (PRESET: default; -j 2 unless given)
# Exits with ctest's status. Not part of tools/test.sh: it keeps every core busy for minutes.
set -uo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true
[ $# -gt 0 ] || set -- -j 2
[ -d "build/$preset" ] || { echo "load_check.sh: build/$preset is not built (cmake --preset $preset && cmake --build --preset $preset)"; exit 2; }

hogs=()
stop_hogs() {
  [ ${#hogs[@]} -eq 0 ] || kill "${hogs[@]}" 2>/dev/null
  wait "${hogs[@]}" 2>/dev/null
  hogs=()
}
trap stop_hogs EXIT
count=$((8 * $(nproc)))
for _ in $(seq "$count"); do
  bash -c 'while :; do :; done' &
  hogs+=($!)
done
sleep 20  # the load average climbs to the hog's level
echo "load_check.sh: $count busy processes on $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
start=$SECONDS
status=0
ctest --preset "$preset" -R 'check_|Check' --output-on-failure "$@" >"build/$preset/load_check.out" 2>&1 || status=$?
echo "load_check.sh: load average at the end $(cut -d' ' -f1-3 /proc/loadavg); ctest took $((SECONDS - start)) s"
stop_hogs
grep -E 'tests passed|\(Failed\)|\(Timeout\)' "build/$preset/load_check.out"
exit $status
