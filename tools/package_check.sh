#!/usr/bin/env bash
# Checks the kit as a user receives it, for one preset that is already built:
#   archive   cpack's archive holds exactly the kit's files (a Windows archive: DLLs that import
#             only system DLLs);
#   example   installed into a scratch prefix, the kit builds examples/series out of tree with
#             find_package(dblkit), the example's export test passes, and the installed modhost
#             calls it (mingw-x64: under Wine);
#   hosts     Python (ctypes) and LuaJIT (FFI) walk every installed module (native only).
# Usage: tools/package_check.sh PRESET. Prints "ok: <check>" or "FAILED: <check>" for each check
# and "skipped: <check>: <reason>" for one this machine cannot run; exits 1 if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
preset=$1
build=$PWD/build/$preset
prefix=$build/install
status=0
ok() { echo "ok: $preset $1"; }
failed() { echo "FAILED: $preset $1"; status=1; }
skipped() { echo "skipped: $preset $1: $2"; }
run() {  # run CHECK COMMAND...: one result, the command's output shown only when it fails
  local check=$1 log
  shift
  if log=$("$@" 2>&1); then ok "$check"; else echo "$log" | tail -n 30; failed "$check"; fi
}

case $preset in
  mingw-*) exe=.exe module=.dll ;;
  *) exe="" module=.so ;;
esac
case $preset in
  mingw-x64) objdump=x86_64-w64-mingw32-objdump ;;
  mingw-x86) objdump=i686-w64-mingw32-objdump ;;
  *) objdump=objdump ;;
esac
wine=$(command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; })

# archive
check_archive() {
  rm -rf "$build/package"
  (cd "$build" && cpack -B "$build/package" >/dev/null) || { echo "cpack failed"; return 1; }
  local archive
  archive=$(ls "$build"/package/dblkit-*.{tar.gz,zip} 2>/dev/null | head -n 1)
  [ -n "$archive" ] || { echo "no archive in $build/package"; return 1; }
  echo "archive: $archive"
  local listing=$build/package/files.txt expected=$build/package/expected.txt
  python3 - "$archive" >"$listing" <<'PY'
import sys, tarfile, zipfile
path = sys.argv[1]
if path.endswith(".zip"):
    names = [n for n in zipfile.ZipFile(path).namelist() if not n.endswith("/")]
else:
    names = [m.name for m in tarfile.open(path).getmembers() if m.isfile()]
tops = {n.split("/", 1)[0] for n in names}
if len(tops) != 1:
    sys.exit(f"more than one top folder: {sorted(tops)}")
print("\n".join(sorted(n.split("/", 1)[1] for n in names)))
PY
  {
    echo "bin/modhost$exe"
    for m in numtext pairaddr pairbits pairgen pairslots; do echo "lib/dblkit/$m$module"; done
    for h in address_handles dblkit generation_registry handle_reading trusted_pairs value_pair; do echo "include/dblkit/$h.h"; done
    for f in CheckExports.cmake dblkitConfig.cmake dblkitConfigVersion.cmake dblkitModule.cmake \
             dblkitTargets-release.cmake dblkitTargets.cmake; do echo "lib/cmake/dblkit/$f"; done
    echo lib/pkgconfig/dblkit.pc
    echo share/doc/dblkit/README.md
  } | sort >"$expected"
  sort -o "$listing" "$listing"
  diff "$expected" "$listing" || { echo "the archive's files differ from the list above (< expected, > found)"; return 1; }
  if [ "$module" = .dll ]; then
    local scratch=$build/package/unpacked
    rm -rf "$scratch" && mkdir -p "$scratch"
    python3 -c "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])" "$archive" "$scratch"
    local dll
    for dll in $(find "$scratch" -name '*.dll' -o -name '*.exe'); do
      local imports
      imports=$("$objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
      for i in $imports; do
        [[ $i =~ ^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$ ]] || { echo "$dll imports $i"; return 1; }
      done
    done
  fi
}
run archive check_archive

# example
if [ "$preset" = default ] || [ "$preset" = mingw-x64 ]; then
  rm -rf "$prefix" "$build/example"
  toolchain=()
  [ "$preset" = mingw-x64 ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-x64.cmake")
  run install cmake --install "$build" --prefix "$prefix"
  run "example: configure and build against the installed package" bash -c '
    cmake -S examples/series -B "$1" -DCMAKE_PREFIX_PATH="$2" "${@:3}" && cmake --build "$1"' _ \
    "$build/example" "$prefix" "${toolchain[@]}"
  run "example: export test" ctest --test-dir "$build/example" --output-on-failure
  host=("$prefix/bin/modhost$exe")
  if [ "$preset" = mingw-x64 ]; then
    if [ -z "$wine" ]; then
      skipped "example: called by modhost" "no wine64 to run Windows programs"
      host=()
    else
      host=("$wine" "${host[@]}")
    fi
  fi
  if [ ${#host[@]} -gt 0 ]; then
    call_example() {
      local out
      out=$("${host[@]}" --sig 'SeriesNew:>d' --sig 'SeriesAdd:dd>d' --sig 'SeriesMean:d>d' --sig 'SeriesFree:d>d' \
        "$build/example/series$module" 'h = SeriesNew()' 'SeriesAdd(h, 2)' 'SeriesAdd(h, 4)' 'SeriesMean(h)' \
        'SeriesFree(h)' 'SeriesMean(h)' | tr -d '\r') || return 1
      echo "$out"
      grep -qx 'SeriesMean(h) = 3 \[0x4008000000000000\]' <<<"$out" &&
        [ "$(grep -c '^SeriesMean(h) = 0 \[' <<<"$out")" = 1 ]
    }
    run "example: called by modhost" call_example
    run "installed modhost --demo finds the installed modules" bash -c '"$@" --demo >/dev/null' _ "${host[@]}"
  fi
fi

# hosts
if [ "$preset" = default ]; then
  run "hosts: Python ctypes walks every module" python3 examples/hosts/walk.py "$prefix/lib/dblkit"
  if command -v luajit >/dev/null; then
    run "hosts: LuaJIT FFI walks every module" luajit examples/hosts/walk.lua "$prefix/lib/dblkit"
  else
    skipped "hosts: LuaJIT" "no luajit on this machine"
  fi
fi
exit $status
