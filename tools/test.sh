#!/usr/bin/env bash
# Builds the kit for every target and runs every test:
#   default    Linux x86-64 (with the unload check under valgrind)
#   i386       Linux i386 (-m32), tests under qemu-i386
#   mingw-x64  Windows x64 DLLs, tests under Wine
#   mingw-x86  Windows x86 DLLs, export tables and imports checked
#   asan       AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan       ThreadSanitizer
# then runs each libFuzzer target for a fixed time (KIT_FUZZ_SECONDS, default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)

# Wine keeps its own prefix inside the build tree, made once before any test runs.
export WINEDEBUG=-all WINEPREFIX="$PWD/build/wine"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -d "$WINEPREFIX" ] || "$wine" wineboot --init >/dev/null 2>&1 || true

total=0
for preset in default i386 mingw-x64 mingw-x86 asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" | tee "build/$preset/ctest.out"
  total=$(( total + $(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "build/$preset/ctest.out") ))
  # Skipped cases pass in ctest's count: show how many and why.
  log="build/$preset/Testing/Temporary/LastTest.log"
  if [ -f "$log" ]; then
    grep -h -A1 ': Skipped$' "$log" | grep -v -e ': Skipped$' -e '^--$' | sort | uniq -c |
      sed "s/^ *\([0-9]*\) /   skipped \1 case(s) on $preset: /" || true
  fi
done
bash tools/fuzz.sh "${KIT_FUZZ_SECONDS:-20}"
total=$(( total + 3 ))  # the three fuzz targets
echo "== all test runs passed"
echo "kit: $total passed, 0 failed"
