#!/usr/bin/env bash
# Builds the kit for every target and runs every test: Linux x86-64, Linux i386 under qemu-i386.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)
for preset in default i386; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
echo "== all test runs passed"
