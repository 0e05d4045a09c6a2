#!/usr/bin/env bash
# Line and branch coverage of the modules, common/ and modhost's checks (the validator), as the
# native build's tests reach them. Builds build/coverage (the default preset with --coverage, at
# -Og with atomic counters, so that the tests on many threads count right and keep within their
# time limits), runs its tests, and prints, with gcovr (Debian's package, installed if missing):
#   lines     each file's lines, and the lines no test reached ("Missing");
#   branches  each file's branches, and the lines with a branch no test took ("Missing"); the
#             branches the compiler adds for exceptions and those it proves unreachable are not
#             counted;
#   summary   lines and branches of the modules, common/ and the validator, and of all three.
# Usage: tools/coverage.sh [ctest arguments, such as -j 2]. Exits 1 if a test failed (the figures
# are printed all the same). Not part of tools/test.sh: the instrumented build and its slower
# tests take minutes.
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh coverage || exit 1
build=build/coverage
modules='(numtext|pairslots|pairaddr|pairbits|pairgen)/'
common='common/'
validator='modhost/check/[^/]*\.(cpp|h)$'

flags="--coverage -Og -fprofile-update=atomic"
# --exclude-libs: the counters' runtime, linked into each module, stays out of its export table.
cmake --preset default -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKIT_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS=--coverage \
  -DCMAKE_SHARED_LINKER_FLAGS="--coverage -Wl,--exclude-libs,ALL" \
  -DCMAKE_MODULE_LINKER_FLAGS="--coverage -Wl,--exclude-libs,ALL" >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" >/dev/null || exit 1
find "$build" -name '*.gcda' -delete
tests_ok=1
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure "$@" >"$build/ctest.out" 2>&1 || tests_ok=0
grep -E 'tests passed|\(Failed\)|\(Timeout\)' "$build/ctest.out"

# Only the coverage build is searched for counters: gcovr's default, the whole tree, would also
# walk Wine's prefix in build/wine, whose drive z: is the whole file system.
data=$build/coverage.json
gcovr -r . "$build" --object-directory "$build" --exclude-directories "$build/CMakeFiles" \
  --filter "$modules" --filter "$common" --filter "$validator" --exclude-throw-branches --exclude-unreachable-branches --json "$data" || exit 1
echo "== lines"
gcovr -r . -a "$data" --txt
echo "== branches"
gcovr -r . -a "$data" --txt --branches
echo "== summary (tools/coverage.sh; $(gcovr --version | head -n 1), $(g++ --version | head -n 1))"
gcovr -r . -a "$data" --json-summary "$build/summary.json" || exit 1
python3 - "$build/summary.json" "$modules" "$common" "$validator" <<'PY'
import json, re, sys
files = json.load(open(sys.argv[1]))["files"]
areas = [("modules", sys.argv[2]), ("common/", sys.argv[3]), ("validator", sys.argv[4])]
def figure(part, whole):
    return f"{100 * part / whole:5.1f}% ({part}/{whole})" if whole else "    - (0/0)"
rows = [(name, [f for f in files if re.match(pattern, f["filename"])]) for name, pattern in areas]
rows.append(("all", files))
for name, chosen in rows:
    lines = [sum(f[k] for f in chosen) for k in ("line_covered", "line_total")]
    branches = [sum(f[k] for f in chosen) for k in ("branch_covered", "branch_total")]
    print(f"{name:10} lines {figure(*lines):22} branches {figure(*branches)}")
PY
[ "$tests_ok" = 1 ] || { echo "coverage.sh: some tests failed (see $build/ctest.out): the figures above miss what they would have reached"; exit 1; }
