#!/usr/bin/env bash
# A described module built for Windows describes itself under Wine exactly as the native build of
# the same source describes itself natively: typed_module (tests/check_fixture_typed.cpp) read by
# the native modhost --describe and by modhost.exe --describe under wine64, byte for byte (a
# console's line ends, a text of the module's or the loader's that differs by system would show).
#
#   bash tools/described_alike.sh [NATIVE_BUILD [WINDOWS_BUILD]]   (default build/default build/mingw-x64)
#
# Prints one line, "ok: ...", "FAILED: ..." (exit 1) or "skipped: ..." (a build or Wine missing).
set -uo pipefail
cd "$(dirname "$0")/.."
native=${1:-build/default} windows=${2:-build/mingw-x64}
what="typed_module described alike natively and under Wine"
wine=$(command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; })
if [ -z "$wine" ]; then echo "skipped: $what: no wine64 to run Windows programs"; exit 0; fi
for f in "$native/bin/modhost" "$native/bin/typed_module.so" "$windows/bin/modhost.exe" "$windows/bin/typed_module.dll"; do
  [ -f "$f" ] || { echo "skipped: $what: $f is not built"; exit 0; }
done
export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$PWD/build/wine}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$native/bin/modhost" --describe "$native/bin/typed_module.so" >"$out/native" 2>"$out/native.err" ||
  { echo "FAILED: $what: modhost --describe: $(head -c 300 "$out/native.err")"; exit 1; }
"$wine" "$windows/bin/modhost.exe" --describe "$windows/bin/typed_module.dll" >"$out/windows" 2>"$out/windows.err" ||
  { echo "FAILED: $what: modhost.exe --describe under Wine: $(head -c 300 "$out/windows.err")"; exit 1; }
if ! cmp -s "$out/native" "$out/windows"; then
  echo "FAILED: $what: the descriptions differ (< native, > under Wine; cat -A: \$ a line's end, ^M a CR):"
  diff <(cat -A "$out/native") <(cat -A "$out/windows") | head -n 20
  exit 1
fi
echo "ok: $what ($(wc -l <"$out/native") lines)"
