#!/usr/bin/env bash
# Builds the kit for every target this machine can build and runs every test:
#   default    Linux x86-64 (with the unload check under valgrind)
#   i386       Linux i386 (-m32), tests under qemu-i386
#   aarch64    Linux AArch64 (cross), tests under qemu-aarch64
#   mingw-x64  Windows x64 DLLs, tests under Wine (and the typed test module described as natively:
#              tools/described_alike.sh)
#              (under an emulator, less the cases labelled native_only: docs/reliability.md)
#   mingw-x86  Windows x86 DLLs, export tables and imports checked
#   asan       AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan       ThreadSanitizer
# checks each target's archive and, for default and mingw-x64, the installed package with the
# example module and the foreign hosts, and (default) builds the kit as a user would, with no
# GoogleTest or Benchmark (tools/package_check.sh); checks the relative links and #anchors of the Markdown files
# (tools/check_links.py); then runs each libFuzzer target for a fixed time (KIT_FUZZ_SECONDS,
# default 20).
#
# KIT_PRESETS="default asan" runs only those presets (and the rest of the list above); the figures of
# each step's time are printed as it ends.
#
# Every preset and fuzz target runs even after one has failed. The last line counts what ran:
# "kit: N passed, M failed"; skipped cases and presets are listed above it with their reasons.
# The exit status is 1 when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh || echo "test.sh: setup.sh failed; going on with what this machine has"
jobs=$(nproc)

passed=0 failed=0 skipped=0
failures=() skips=()
fail() { failed=$(( failed + 1 )); failures+=("$1"); }

# compiles SOURCE COMPILER FLAGS...: whether SOURCE builds and links.
compiles() { echo "$1" | "${@:2}" -x c++ - -o /dev/null >/dev/null 2>&1; }

# Why this machine cannot build or run a preset; nothing if it can.
cannot() {
  case $1 in
    i386)
      command -v qemu-i386 >/dev/null || { echo "no qemu-i386 to run 32-bit x86 programs"; return; }
      compiles 'int main() { return 0; }' g++ -m32 -idirafter /usr/include/x86_64-linux-gnu || echo "g++ -m32 cannot build here (no multilib)" ;;
    aarch64)
      command -v qemu-aarch64 >/dev/null || { echo "no qemu-aarch64 to run AArch64 programs"; return; }
      command -v aarch64-linux-gnu-g++ >/dev/null || echo "no aarch64-linux-gnu-g++ cross compiler" ;;
    mingw-x64) command -v x86_64-w64-mingw32-g++-posix >/dev/null || echo "no mingw-w64 x86-64 compiler" ;;
    mingw-x86) command -v i686-w64-mingw32-g++-posix >/dev/null || echo "no mingw-w64 i686 compiler" ;;
  esac
}

# Wine keeps its own prefix inside the build tree, made once before any test runs.
export WINEDEBUG=-all WINEPREFIX="$PWD/build/wine"
wine=$(command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; })
# (Its parent first: without it wineboot fails, and the first test under Wine made the prefix while
# others started, one of which then failed at once.)
mkdir -p build
if [ -n "$wine" ] && [ ! -d "$WINEPREFIX" ]; then "$wine" wineboot --init >/dev/null 2>&1 || true; fi

# A preset's configure and build run in the background, one preset ahead of the steps that test
# it: while a preset's last tests end and its package is checked (cmake runs, cpack, Wine's start:
# one core, mostly), the next preset's build keeps the other core busy. Each step's output goes to
# build/<preset>.{configure,build}.log; build/<preset>.built says how far it got and in how long.
# The fuzz targets' build takes its turn after the presets.
build() {  # build PRESET
  case $1 in
    fuzz) cmake --build --preset fuzz -j "$jobs" --target "${fuzz_targets[@]/#/fuzz_}" ;;
    *) cmake --build --preset "$1" -j "$jobs" ;;
  esac
}
build_step() {  # build_step PRESET
  local preset=$1 start=$SECONDS
  if ! cmake --preset "$preset" >"build/$preset.configure.log" 2>&1; then
    echo "configure $(( SECONDS - start ))" >"build/$preset.built"
  elif ! build "$preset" >"build/$preset.build.log" 2>&1; then
    echo "build $(( SECONDS - start ))" >"build/$preset.built"
  else
    echo "ok $(( SECONDS - start ))" >"build/$preset.built"
  fi
}
read -ra presets <<<"${KIT_PRESETS:-default i386 aarch64 mingw-x64 mingw-x86 asan tsan}"
declare -A reasons built_ok
queue=()
for preset in "${presets[@]}"; do
  reasons[$preset]=$(cannot "$preset")
  [ -n "${reasons[$preset]}" ] || queue+=("$preset")
done
fuzz_targets=(pairslots pairgen numtext call_parser)
fuzz_reason=""
compiles 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  clang++ -fsanitize=fuzzer || fuzz_reason="clang++ cannot build libFuzzer targets here"
[ -n "$fuzz_reason" ] || queue+=(fuzz)
builder=""
next_build() {  # starts the next build of the queue, if any is left
  builder=""
  [ ${#queue[@]} -gt 0 ] || return 0
  rm -f "build/${queue[0]}.built"
  build_step "${queue[0]}" &
  builder=$!
  queue=("${queue[@]:1}")
}
wait_build() {  # waits for the build under way, starts the next, and reads how the first went
  wait "$builder"
  next_build
  read -r built build_seconds <"build/$preset.built"
  echo "   configure and build: $build_seconds s"
}
package_step() {  # package_step PRESET PID: tools/package_check.sh PRESET once the process PID has ended
  local start
  while [ -n "$2" ] && kill -0 "$2" 2>/dev/null; do sleep 1; done
  start=$SECONDS
  bash tools/package_check.sh "$1" >"build/$1/package_check.out" 2>&1
  echo "$? $(( SECONDS - start ))" >"build/$1/package_check.status"
}
packager="" packaged=()
next_build

for preset in "${presets[@]}"; do
  echo "== $preset"
  reason=${reasons[$preset]}
  if [ -n "$reason" ]; then
    echo "   skipped: $reason"
    skips+=("preset $preset: $reason")
    continue
  fi
  wait_build
  case $built in
    configure) tail -n 20 "build/$preset.configure.log"; fail "$preset: configure"; continue ;;
    build) grep -E 'error|Error' "build/$preset.build.log" | head -n 20; tail -n 20 "build/$preset.build.log"
           fail "$preset: build"; continue ;;
  esac
  built_ok[$preset]=1
  tests_start=$SECONDS
  out="build/$preset/ctest.out"
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$out"
  echo "   tests: $(( SECONDS - tests_start )) s"
  summary=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$out")
  if [ -z "$summary" ]; then
    fail "$preset: ctest reported no results"
    continue
  fi
  read -r bad total <<<"$summary"
  # ctest counts a skipped case as passed: take them apart, with their reasons.
  skip=$(grep -c '(Skipped)$' "$out")
  passed=$(( passed + total - bad - skip ))
  skipped=$(( skipped + skip ))
  while IFS= read -r name; do fail "$preset: $name"; done < <(
    sed -n '/The following tests FAILED:/,$p' "$out" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\)$/\1/p')
  # The reasons, read before package_check.sh runs ctest again in this folder.
  log="build/$preset/Testing/Temporary/LastTest.log"
  if [ "$skip" -gt 0 ] && [ -f "$log" ]; then
    while IFS= read -r line; do skips+=("$line"); done < <(
      grep -h -A1 ': Skipped$' "$log" | grep -v -e ': Skipped$' -e '^--$' | sort | uniq -c |
        sed "s/^ *\([0-9]*\) /\1 case(s) on $preset: /")
  fi
  # The kit as a user receives it: archives, the installed package, the example, foreign hosts.
  # These run in the background too, one preset after another (mingw-x64's reads the kit that
  # default's installs), beside the next presets' tests: they spend most of their time in one
  # process at a time (cmake runs, cpack, the hosts). Their results are read at the end.
  if [[ $preset != asan && $preset != tsan ]]; then
    package_step "$preset" "$packager" &
    packager=$!
    packaged+=("$preset")
  fi
done

# Each preset's package checks, in order. Their exit status counts too: a script that stops early
# fails even if it printed no FAILED line.
for preset in "${packaged[@]}"; do
  echo "== $preset: package checks"
  wait "$packager" 2>/dev/null  # (the last one; the others have ended before it could start)
  checks="build/$preset/package_check.out"
  read -r status checks_seconds <"build/$preset/package_check.status"
  reported=0
  while IFS= read -r line; do
    case $line in
      ok:*) passed=$(( passed + 1 )) ;;
      FAILED:*) fail "${line#FAILED: }"; reported=$(( reported + 1 )) ;;
      skipped:*) skips+=("${line#skipped: }") ;;
    esac
    echo "   $line"
  done < <(grep -E '^(ok|FAILED|skipped):|^[^ ]' "$checks")
  if [ "$status" -ne 0 ] && [ "$reported" -eq 0 ]; then
    tail -n 20 "$checks"
    fail "$preset: tools/package_check.sh exited $status"
  fi
  echo "   package checks: $checks_seconds s"
done

# A described module built for Windows, described under Wine as the native build describes itself
# (tools/described_alike.sh). One result, where both builds were made in this run.
if [[ -n ${built_ok[default]:-} && -n ${built_ok[mingw-x64]:-} ]]; then
  echo "== descriptions: native and under Wine"
  line=$(bash tools/described_alike.sh build/default build/mingw-x64 2>&1)
  echo "$line" | sed 's/^/   /'
  case $line in
    ok:*) passed=$(( passed + 1 )) ;;
    skipped:*) skips+=("${line#skipped: }") ;;
    *) fail "typed_module's description natively and under Wine (tools/described_alike.sh)" ;;
  esac
fi

# Markdown: every relative link and #anchor leads somewhere, the checker's fixture gets exactly
# its broken link and broken anchor reported, and every folder has its README. One result.
echo "== Markdown links"
links=$(python3 tools/check_links.py --exclude tests/links 2>&1)
links_status=$?
echo "$links" | sed 's/^/   /'
fixture=$(python3 tools/check_links.py tests/links 2>&1)
if [ "$fixture" != "$(cat tests/links/expected.txt)" ]; then
  echo "   the fixture's report differs from tests/links/expected.txt (< found, > expected):"
  diff <(echo "$fixture") tests/links/expected.txt | sed 's/^/   /'
  links_status=1
fi
# The Layout says that each folder's README says what lives in it: each folder it names, and each
# example, has one.
for folder in $(sed -n '/^## Layout/,/^## /p' README.md | grep -o '`[a-z_]*/[a-z_/]*`' | tr -d '`') examples/*/; do
  [ -f "$folder/README.md" ] || { echo "   $folder has no README.md"; links_status=1; }
done
if [ "$links_status" -eq 0 ]; then passed=$(( passed + 1 )); else fail "Markdown links (tools/check_links.py)"; fi

# Fuzz targets: one result each, as many at a time as there are cores (each runs for a fixed time
# on one core).
if [ -n "$fuzz_reason" ]; then
  skips+=("fuzzing: $fuzz_reason")
else
  echo "== fuzz targets"
  preset=fuzz
  wait_build
  if [ "$built" != ok ]; then
    tail -n 30 "build/fuzz.$built.log"
    for target in "${fuzz_targets[@]}"; do fail "fuzz_$target (not built)"; done
  else
    for (( i = 0; i < ${#fuzz_targets[@]}; i += jobs )); do
      for target in "${fuzz_targets[@]:i:jobs}"; do
        { KIT_FUZZ_BUILT=1 bash tools/fuzz.sh "${KIT_FUZZ_SECONDS:-20}" "$target" >"build/fuzz/$target.out" 2>&1
          echo $? >"build/fuzz/$target.status"; } &
      done
      wait
    done
    for target in "${fuzz_targets[@]}"; do
      cat "build/fuzz/$target.out"
      if [ "$(cat "build/fuzz/$target.status")" = 0 ]; then passed=$(( passed + 1 )); else fail "fuzz_$target"; fi
    done
  fi
fi

echo "== $skipped case(s) skipped"
for s in "${skips[@]}"; do echo "skipped: $s"; done
for f in "${failures[@]}"; do echo "FAILED: $f"; done
echo "kit: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
