#!/usr/bin/env bash
# Checks the kit as a user receives it, for one preset that is already built:
#   tests      the preset registered its unit tests, or an entry that reports them skipped: never
#              the export tests alone;
#   archive    cpack's archive holds exactly the kit's files (a Windows archive: DLLs that import
#              only system DLLs);
#   example    installed into a scratch prefix whose path has a space, the kit builds
#              examples/series out of tree with find_package(dblkit) (mingw-x64: with the installed
#              toolchain file), the example's export test passes, and the installed modhost calls
#              it (mingw-x64: under Wine); pkg-config's moduledir works the way docs/hosts.md says;
#              the installed guides' links lead to installed files; docs/modules.md's builds
#              without CMake (a C module and a C++ one) run as written under a folder with a space
#              and pass modhost --check;
#   target     find_package refuses a kit built for another target, naming it (i386: from a
#              64-bit project; mingw-x64: the Linux kit from a Windows project, and from a project
#              that names only the system, a 32-bit one); with the installed toolchain file, or only
#              the system and a compiler, it finds the kit (mingw-x64), also at a prefix the
#              project's CMakeLists adds;
#   threads    (mingw-*) the kit's sources configured with mingw-w64's plain compiler (win32 thread
#              model) stop at once, naming the -posix compiler and the toolchain file;
#   fixtures   (default) tests/package_fixture: find_package in a function and in another
#              directory, the kit as a subdirectory, version requests; and a user's plain build
#              (no GoogleTest, no Benchmark, no presets) installed with an absolute
#              CMAKE_INSTALL_LIBDIR;
#   hosts      Python (ctypes), LuaJIT (FFI) and Node.js (koffi, pairgen from worker threads) walk
#              every installed module (native only).
# Usage: tools/package_check.sh PRESET. Prints "ok: <check>" or "FAILED: <check>" for each check
# and "skipped: <check>: <reason>" for one this machine cannot run; exits 1 if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
preset=$1
build=$PWD/build/$preset
prefix="$build/install dir"  # a space in the path, as in "Program Files"
scratch=$build/package-check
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
# The kit's version, from the one place it is written.
version=$(for part in MAJOR MINOR PATCH; do sed -n "s/^#define DBLKIT_VERSION_$part \([0-9]*\)$/\1/p" common/dblkit.h; done | paste -sd.)

# The first fenced block of LANGUAGE under the heading "## HEADING" of a guide: its commands, run
# as written.
doc_block() {  # doc_block FILE HEADING LANGUAGE
  python3 - "$@" <<'PY'
import re, sys
path, heading, language = sys.argv[1:]
section = open(path, encoding="utf-8").read().split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
print("".join(re.findall(rf"^```{language}\n(.*?)^```", section, re.S | re.M)), end="")
PY
}

# tests
unit_tests_registered() {
  local listed
  listed=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p') || return 1
  grep -qv -e '^exports_' -e '^$' <<<"$listed" || { echo "only export tests are registered:"; echo "$listed"; return 1; }
}
run "tests: unit tests registered, or reported skipped" unit_tests_registered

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
    echo lib/dblkit/dblkit.supp
    for h in address_handles dblkit generation_registry handle_reading owned_registry trusted_pairs typed value_pair; do echo "include/dblkit/$h.h"; done
    for h in access blocks free_lists handle platform registry taking test_points thread_numbers; do echo "include/dblkit/registry/$h.h"; done
    for f in CheckExports.cmake DescribedExports.cmake dblkitConfig.cmake dblkitConfigVersion.cmake dblkitModule.cmake \
             dblkitTargets-release.cmake dblkitTargets.cmake; do echo "lib/cmake/dblkit/$f"; done
    for f in aarch64 i386 mingw mingw-x64 mingw-x86; do echo "lib/cmake/dblkit/toolchains/$f.cmake"; done
    echo lib/pkgconfig/dblkit.pc
    echo share/doc/dblkit/README.md
    echo share/doc/dblkit/LICENSE
    git ls-files docs examples | sed 's|^|share/doc/dblkit/|'
    git ls-files bindings | grep -v README.md | sed 's|^|share/dblkit/|'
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
  [ "$preset" = mingw-x64 ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/dblkit/toolchains/mingw-x64.cmake")
  run install cmake --install "$build" --prefix "$prefix"
  run "example: configure and build against the installed package" bash -c '
    cmake -S examples/series -B "$1" -DCMAKE_PREFIX_PATH="$2" "${@:3}" && cmake --build "$1"' _ \
    "$build/example" "$prefix" "${toolchain[@]}"
  # The tests dblkit_add_module registers: the export table, and modhost --check (under Wine for
  # mingw-x64, with the installed toolchain's emulator).
  example_tests() {
    ctest --test-dir "$1" --output-on-failure --no-tests=error || return 1
    # The list taken whole first: grep -q stops reading at the first match, and under pipefail the
    # writer's SIGPIPE would fail the check.
    local listed
    listed=$(ctest --test-dir "$1" -N) || return 1
    grep -q ' check_series$' <<<"$listed" || { echo "no check_series test registered"; return 1; }
  }
  run "example: its export test and modhost --check" example_tests "$build/example"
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
      # No --sig: modhost reads the signatures from the module's description.
      out=$("${host[@]}" "$build/example/series$module" 'h = SeriesNew()' 'SeriesAdd(h, 2)' 'SeriesAdd(h, 4)' \
        'SeriesMean(h)' 'SeriesFree(h)' 'SeriesMean(h)' | tr -d '\r') || return 1
      echo "$out"
      grep -qx 'SeriesMean(h) = 3 \[0x4008000000000000\]' <<<"$out" &&
        [ "$(grep -c '^SeriesMean(h) = nan \[' <<<"$out")" = 1 ]
    }
    run "example: called by modhost" call_example
  fi
  # examples/store, where SQLite is installed for this target (natively): built and called against
  # the installed kit. Its modhost --check runs in the kit's own build (check_store): not again.
  if [ "$preset" = default ] && [ -f /usr/include/sqlite3.h ]; then
    store_example() {
      local out
      cmake -S examples/store -B "$build/example-store" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null &&
        cmake --build "$build/example-store" >/dev/null &&
        ctest --test-dir "$build/example-store" --output-on-failure --no-tests=error -R '^exports_store$' || return 1
      out=$("$prefix/bin/modhost" "$build/example-store/store.so" 's = StoreOpen()' 'StorePut(s, "a", "one")' \
        'q = QueryOpen(s)' 'StoreClose(s)' 'QueryNext(q)' 'QueryClose(q)') || return 1
      echo "$out"
      grep -qx 'QueryNext(q) = "a=one" (5 bytes)' <<<"$out"
    }
    run "example: examples/store built against the installed kit and called by modhost" store_example
  elif [ "$preset" = default ]; then
    skipped "example: examples/store" "no SQLite headers (libsqlite3-dev) on this machine"
  fi
  if [ ${#host[@]} -gt 0 ]; then
    run "installed modhost --demo finds the installed modules" bash -c '"$@" --demo >/dev/null' _ "${host[@]}"
  fi
fi
if [ "$preset" = default ]; then
  # The installed guides link only to what is installed beside them.
  run "docs: every link of the installed guides leads to an installed file" \
    python3 tools/check_links.py "$prefix/share/doc/dblkit"
  # The host guide's form (docs/hosts.md): pkg-config escapes the space, as a shell would read it.
  pkg_config_moduledir() {
    local moduledir
    eval "moduledir=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=moduledir dblkit)"
    echo "moduledir: $moduledir"
    [ -f "$moduledir/pairgen.so" ] && [[ $moduledir != *//* ]]
  }
  # The module guide's builds without CMake, run as written (its hypot.c too; every sh block in turn), with $HOME a folder
  # whose name has a space.
  build_without_cmake() {
    local dir="$scratch/without cmake" home="$scratch/home dir" commands
    commands=$(doc_block docs/modules.md "Builds without CMake" sh) && [ -n "$commands" ] || return 1
    rm -rf "$dir" "$home" && mkdir -p "$dir" "$home" && ln -s "$prefix" "$home/dblkit" || return 1
    doc_block docs/modules.md "Modules in C" c >"$dir/hypot.c" || return 1
    grep -q 'g++ ' <<<"$commands" || { echo "the C++ build was not found"; return 1; }
    (cd "$dir" && HOME="$home" bash -euo pipefail -c "$commands") && [ -f "$dir/hypot.so" ] && [ -f "$dir/series.so" ]
  }
  if command -v pkg-config >/dev/null; then
    run "example: pkg-config's moduledir under a prefix with a space" pkg_config_moduledir
    run "example: docs/modules.md's builds without CMake, as written, under a folder with a space, pass modhost --check" build_without_cmake
  else
    skipped "example: pkg-config's moduledir" "no pkg-config on this machine"
  fi
fi

# target: configure tests/package_fixture (find) against a kit of another target; it must
# fail, naming the kit's target.
refuses() {  # refuses KIT_PREFIX EXPECTED_TEXT CMAKE_ARGS...
  local kit=$1 expected=$2 dir=$scratch/refuse log
  shift 2
  rm -rf "$dir"
  if log=$(cmake -S tests/package_fixture -B "$dir" -DKIT_USE=find -DCMAKE_PREFIX_PATH="$kit" "$@" 2>&1); then
    echo "$log" | tail -n 5; echo "the project accepted the kit in $kit"; return 1
  fi
  grep -q "$expected" <<<"$(tr -s ' \n' ' ' <<<"$log")" || { echo "$log" | tail -n 20; echo "no \"$expected\" in the message"; return 1; }
}
if [ "$preset" = i386 ]; then
  rm -rf "$prefix"
  run install cmake --install "$build" --prefix "$prefix"
  run "target: a 64-bit project refuses the i386 kit, naming its target" \
    refuses "$prefix" "built for Linux i686 (32-bit)"
  run "target: an i386 project (installed toolchain file) accepts it" bash -c '
    rm -rf "$1" && cmake -S tests/package_fixture -B "$1" -DKIT_USE=find -DCMAKE_PREFIX_PATH="$2" \
      -DCMAKE_TOOLCHAIN_FILE="$2/lib/cmake/dblkit/toolchains/i386.cmake"' _ "$scratch/accept" "$prefix"
fi
if [ "$preset" = mingw-x64 ]; then
  run "target: a prefix added in the project's own CMakeLists is searched (installed toolchain file)" bash -c '
    rm -rf "$1" && cmake -S tests/package_fixture -B "$1" -DKIT_USE=find -DKIT_PROJECT_PREFIX="$2" \
      -DCMAKE_TOOLCHAIN_FILE="$2/lib/cmake/dblkit/toolchains/mingw-x64.cmake"' _ "$scratch/accept" "$prefix"
  # A project that names only the system and a compiler (no toolchain file) leaves the processor
  # unknown: the kit of its system and pointer size is taken, another refused with that named.
  only_system=(-DCMAKE_SYSTEM_NAME=Windows)
  run "target: a Windows x64 project given only CMAKE_SYSTEM_NAME accepts the kit" bash -c '
    rm -rf "$1" && cmake -S tests/package_fixture -B "$1" -DKIT_USE=find -DCMAKE_PREFIX_PATH="$2" "${@:3}"' _ \
    "$scratch/accept" "$prefix" "${only_system[@]}" -DCMAKE_C_COMPILER=x86_64-w64-mingw32-gcc-posix \
    -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix
  if command -v i686-w64-mingw32-g++-posix >/dev/null; then
    run "target: a Windows x86 project given only CMAKE_SYSTEM_NAME refuses it, naming the missing processor" \
      refuses "$prefix" "not for this project's Windows (no CMAKE_SYSTEM_PROCESSOR) (32-bit)" "${only_system[@]}" \
      -DCMAKE_C_COMPILER=i686-w64-mingw32-gcc-posix -DCMAKE_CXX_COMPILER=i686-w64-mingw32-g++-posix
  fi
  linux_kit="$PWD/build/default/install dir"
  if [ -f "$linux_kit/lib/cmake/dblkit/dblkitConfig.cmake" ]; then
    run "target: a Windows x64 project refuses the Linux kit, naming its target" \
      refuses "$linux_kit" "built for Linux x86_64 (64-bit)" -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/dblkit/toolchains/mingw-x64.cmake"
  else
    skipped "target: the Linux kit refused" "no Linux kit installed (tools/package_check.sh default installs it)"
  fi
fi

# threads: the kit's sources configured with mingw-w64's plain compiler (the win32 thread model,
# with no std::thread) stop at once, naming the -posix compiler and the toolchain file; so they do
# when the compiler is given without the Windows target.
if [[ $preset == mingw-* ]]; then
  case $preset in mingw-x64) triple=x86_64-w64-mingw32 ;; *) triple=i686-w64-mingw32 ;; esac
  plain=""
  for c in "$triple-g++" "$triple-g++-win32"; do  # the first may be switched to posix by update-alternatives
    if command -v "$c" >/dev/null && "$c" -v 2>&1 | grep -q '^Thread model: win32'; then plain=$c; break; fi
  done
  wrong_compiler_stops() {  # wrong_compiler_stops EXPECTED_TEXT CMAKE_ARGS...
    local dir=$scratch/plain-compiler log flat expected
    rm -rf "$dir"
    if log=$(cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$plain" -DCMAKE_C_COMPILER="${plain/g++/gcc}" "${@:2}" 2>&1); then
      echo "$log" | tail -n 5; echo "the configure passed"; return 1
    fi
    # The first error is the kit's own, before any of its folders is configured.
    [[ $(grep -m 1 'CMake Error' <<<"$log") == *WindowsCompiler.cmake* ]] || { echo "$log" | tail -n 30; echo "the first error is not the compiler check's"; return 1; }
    flat=$(tr -s ' \n' ' ' <<<"$log")
    for expected in "$1" "$triple-g++-posix" "-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/$preset.cmake"; do
      grep -qF -- "$expected" <<<"$flat" || { echo "$log" | tail -n 30; echo "no \"$expected\" in the message"; return 1; }
    done
  }
  if [ -n "$plain" ]; then
    run "threads: the kit configured with $plain (win32 threads) stops at once, naming $triple-g++-posix and the toolchain file" \
      wrong_compiler_stops "which $plain lacks" -DCMAKE_SYSTEM_NAME=Windows
    run "threads: the kit configured with $plain and no Windows target stops at once, naming the toolchain file" \
      wrong_compiler_stops "$plain builds for Windows, but CMake is configuring for Linux"
  else
    skipped "threads: the kit configured with mingw-w64's plain compiler" "no $triple-g++ of the win32 thread model here"
  fi
fi

# fixtures
if [ "$preset" = default ]; then
  fixture() {  # fixture USE CMAKE_ARGS...: configure, build and test tests/package_fixture
    local dir=$scratch/$1
    rm -rf "$dir"
    cmake -S tests/package_fixture -B "$dir" -DKIT_USE="$1" -DSERIES_DIR="$PWD/examples/series" "${@:2}" &&
      cmake --build "$dir" -j 4 && ctest --test-dir "$dir" --output-on-failure --no-tests=error
  }
  run "fixtures: find_package in a function, the module in a subdirectory" fixture function -DCMAKE_PREFIX_PATH="$prefix"
  warns_without_testing() {
    local log
    log=$(cmake -S tests/package_fixture -B "$scratch/no-testing" -DKIT_USE=function -DKIT_NO_TESTING=ON \
      -DSERIES_DIR="$PWD/examples/series" -DCMAKE_PREFIX_PATH="$prefix" 2>&1) || { echo "$log"; return 1; }
    grep -q "testing is not enabled" <<<"$log" || { echo "$log" | tail -n 20; echo "no warning"; return 1; }
  }
  run "fixtures: dblkit_add_module without enable_testing() warns" warns_without_testing
  run "fixtures: find_package GLOBAL in one directory, the module in another" fixture global -DCMAKE_PREFIX_PATH="$prefix"
  sibling_without_global() {
    local log
    if log=$(cmake -S tests/package_fixture -B "$scratch/sibling" -DKIT_USE=sibling \
      -DSERIES_DIR="$PWD/examples/series" -DCMAKE_PREFIX_PATH="$prefix" 2>&1); then
      echo "$log" | tail -n 5; echo "the configure passed"; return 1
    fi
    grep -q "find_package(dblkit ... GLOBAL)" <<<"$(tr -s ' \n' ' ' <<<"$log")" || { echo "$log" | tail -n 20; echo "no hint at GLOBAL"; return 1; }
  }
  run "fixtures: find_package without GLOBAL in another directory: the error points to GLOBAL" sibling_without_global
  run "fixtures: version requests" bash -c 'rm -rf "$1" && cmake -S tests/package_fixture -B "$1" -DKIT_USE=versions -DCMAKE_PREFIX_PATH="$2"' \
    _ "$scratch/versions" "$prefix"
  # The same, as a user reads it: the kit's own series is accepted, the one before it refused.
  IFS=. read -r major minor _ <<<"$version"
  run "fixtures: a project asking for $major.$minor accepts the kit $version" bash -c '
    rm -rf "$1" && cmake -S tests/package_fixture -B "$1" -DKIT_USE=find -DKIT_REQUEST="$2" -DCMAKE_PREFIX_PATH="$3"' \
    _ "$scratch/accept" "$major.$minor" "$prefix"
  if [ "$minor" -gt 0 ]; then
    run "fixtures: a project asking for $major.$((minor - 1)) is refused the kit $version" \
      refuses "$prefix" "compatible with requested version \"$major.$((minor - 1))\"" -DKIT_REQUEST="$major.$((minor - 1))"
  fi
  # The kit's own source as a subdirectory: only the project's own tests (its targets named as the
  # kit's are, numtext and modhost), no install rules, no CPack.
  subdirectory() {
    fixture subdirectory -DKIT_SOURCE_DIR="$PWD" || return 1
    local dir=$scratch/subdirectory tests
    tests=$(ctest --test-dir "$dir" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort | tr '\n' ' ')
    [ "$tests" = "check_numtext check_series exports_numtext exports_series host17_calls_series module_dir_holds_pairgen " ] ||
      { echo "tests registered: $tests"; return 1; }
    [ ! -e "$dir/CPackConfig.cmake" ] || { echo "the kit's CPack rules are in the project"; return 1; }
    cmake --install "$dir" --prefix "$dir/installed" >/dev/null || return 1
    [ ! -e "$dir/installed" ] || { echo "the kit installed itself with the project:"; find "$dir/installed" -type f; return 1; }
  }
  run "fixtures: the kit's sources through FetchContent" subdirectory
  # A user's plain build, with only a compiler and CMake (no GoogleTest, no Benchmark, no presets),
  # which is also the one with absolute install folders and the prefix given only at install time:
  # the .pc file and modhost take the absolute folders as they are, and the prefix-relative ones
  # (include/) under the install prefix, in the .pc file and in the CMake package. Spaces in both,
  # escaped in the .pc file. (One build of the kit for both: it is the slowest of these checks.)
  absolute_libdir() {
    local dir=$scratch/absolute
    local lib="$dir/else where/lib64" installed="$dir/other prefix" log
    rm -rf "$dir"
    log=$(cmake -S . -B "$dir/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
            -DKIT_GTEST_SOURCE=/nonexistent -DKIT_BUILD_BENCH=ON -DCMAKE_INSTALL_LIBDIR="$lib" 2>&1) || { echo "$log"; return 1; }
    local expected
    for expected in "dblkit: GoogleTest not found" "dblkit: Google Benchmark not found"; do
      grep -q "^-- $expected" <<<"$log" || { echo "$log" | tail -n 20; echo "no \"$expected\" in the configure's output"; return 1; }
    done
    cmake --build "$dir/build" -j "$(nproc)" >/dev/null && cmake --install "$dir/build" --prefix "$installed" >/dev/null || return 1
    local moduledir includedir cflags
    eval "moduledir=$(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --variable=moduledir dblkit)"
    eval "includedir=$(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --variable=includedir dblkit)"
    eval "cflags=($(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --cflags dblkit))"
    [ "$moduledir" = "$lib/dblkit" ] || { echo "moduledir: $moduledir, expected $lib/dblkit"; return 1; }
    [ "$includedir" = "$installed/include" ] || { echo "includedir: $includedir, expected $installed/include"; return 1; }
    [ "${cflags[*]}" = "-I$installed/include" ] && [ ${#cflags[@]} = 1 ] || { echo "cflags: ${cflags[*]}"; return 1; }
    "$installed/bin/modhost" --demo >/dev/null || return 1
    fixture function -Ddblkit_DIR="$lib/cmake/dblkit"
  }
  run "plain build without GoogleTest or Google Benchmark, installed with an absolute CMAKE_INSTALL_LIBDIR" absolute_libdir
fi

# hosts
if [ "$preset" = default ]; then
  usage_without_folder() {  # usage_without_folder COMMAND...: no argument, a usage line, exit status 1 or 2
    local log rc=0
    log=$("$@" 2>&1) || rc=$?
    echo "$log"
    [ "$rc" = 1 ] || [ "$rc" = 2 ] || return 1
    grep -q "^usage: " <<<"$log" && ! grep -qi -e traceback -e "stack traceback" <<<"$log"
  }
  run "hosts: walk.py without a folder prints its usage" usage_without_folder python3 examples/hosts/walk.py
  run "hosts: Python ctypes walks every module" python3 examples/hosts/walk.py "$prefix/lib/dblkit"
  if command -v luajit >/dev/null; then
    run "hosts: LuaJIT FFI walks every module" luajit examples/hosts/walk.lua "$prefix/lib/dblkit"
    run "hosts: walk.lua without a folder prints its usage" usage_without_folder luajit examples/hosts/walk.lua
  else
    skipped "hosts: LuaJIT" "no luajit on this machine"
  fi
  # Node.js: koffi from examples/hosts/node_modules, which tools/setup.sh installs where npm is.
  if ! command -v node >/dev/null; then
    skipped "hosts: Node.js" "no node on this machine"
  elif [ ! -d examples/hosts/node_modules/koffi ] && ! command -v npm >/dev/null; then
    skipped "hosts: Node.js" "no npm to install koffi with (tools/setup.sh installs it where npm is)"
  else
    run "hosts: Node.js (koffi) walks every module, pairgen from 8 worker threads" node examples/hosts/walk.js "$prefix/lib/dblkit"
    run "hosts: walk.js without a folder prints its usage" usage_without_folder node examples/hosts/walk.js
    names_missing_module() {  # a folder without the modules: the file named, no stack trace
      local log rc=0
      log=$(node examples/hosts/walk.js "$scratch/no modules" 2>&1) || rc=$?
      echo "$log"
      [ "$rc" = 1 ] && grep -qF "walk.js: cannot load $scratch/no modules/numtext.so" <<<"$log" && ! grep -q '^ *at ' <<<"$log"
    }
    run "hosts: walk.js given a folder without the modules names the file it cannot load" names_missing_module
  fi
fi
exit $status
