#!/usr/bin/env bash
# Installs what building and testing the kit needs and the machine lacks (Debian packages).
# Usage: tools/setup.sh [native] [i386] [aarch64] [windows] [coverage]
# With no argument: every part that this machine's architecture can build and run (coverage,
# gcovr for tools/coverage.sh, only when named). The i386,
# aarch64 and Windows parts need an x86-64 machine (multilib, the cross compiler, an x86 Wine);
# tools/test.sh skips, with the reason, the presets that a machine cannot build or run.
#
# Debian's gcc-multilib and the cross compilers exclude each other: i386 takes the versioned
# g++-N-multilib of the default compiler, which installs beside g++-aarch64-linux-gnu.
#
# The native part also installs the Node.js host's FFI package (examples/hosts/package-lock.json)
# with npm, where Node.js and npm are on the machine: its prebuilt library, no compiler run.
set -euo pipefail
arch=$(dpkg --print-architecture)
want=("$@")
if [ ${#want[@]} -eq 0 ]; then
  want=(native)
  [ "$arch" = amd64 ] && want+=(i386 aarch64 windows)
fi

packages=()
need() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed' || packages+=("$1"); }
for w in "${want[@]}"; do
  case $w in
    native) for p in g++ cmake make googletest libbenchmark-dev valgrind clang libclang-rt-dev binutils python3 luajit libsqlite3-dev; do need "$p"; done ;;
    coverage) for p in g++ cmake make googletest gcovr; do need "$p"; done ;;
    i386|aarch64|windows)
      if [ "$arch" != amd64 ]; then
        echo "setup.sh: the $w part needs an amd64 machine, not $arch: skipped" >&2
        continue
      fi
      case $w in
        i386)
          version=$(g++ -dumpversion 2>/dev/null | cut -d. -f1)
          for p in "gcc-${version:-12}-multilib" "g++-${version:-12}-multilib" qemu-user; do need "$p"; done ;;
        aarch64) for p in g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user; do need "$p"; done ;;
        windows)
          for p in mingw-w64 g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 wine64; do need "$p"; done ;;
      esac ;;
    *) echo "setup.sh: unknown part $w" >&2; exit 2 ;;
  esac
done
if [ ${#packages[@]} -gt 0 ]; then
  echo "setup.sh: installing ${packages[*]}"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
fi

# The Node.js host's package, at the locked version, unless it is there already.
hosts=$(cd "$(dirname "$0")/../examples/hosts" && pwd)
if [[ " ${want[*]} " == *" native "* ]] && command -v node >/dev/null && command -v npm >/dev/null &&
   ! (cd "$hosts" && node -e '
       const locked = require("./package-lock.json").packages["node_modules/koffi"].version;
       process.exit(require("koffi").version === locked ? 0 : 1);' 2>/dev/null); then
  echo "setup.sh: installing the Node.js host's packages (npm ci in examples/hosts)"
  (cd "$hosts" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
fi

# A locale whose decimal separator is a comma, for modhost --check's locale check: de_DE.UTF-8,
# built from the locales package's own sources (nothing is downloaded but the package).
if [[ " ${want[*]} " == *" native "* ]] && ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  if ! dpkg-query -W -f='${Status}' locales 2>/dev/null | grep -q 'install ok installed'; then
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends locales >/dev/null
  fi
  echo "setup.sh: generating the locale de_DE.UTF-8"
  $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "setup.sh: no de_DE.UTF-8: modhost --check skips its locale check"
fi
