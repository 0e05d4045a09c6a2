#!/usr/bin/env bash
# Installs what building and testing the kit needs and the machine lacks (Debian packages).
# Usage: tools/setup.sh [native] [i386] [windows]   (no argument: everything)
set -euo pipefail
want=("$@")
[ ${#want[@]} -eq 0 ] && want=(native i386 windows)

packages=()
need() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed' || packages+=("$1"); }
for w in "${want[@]}"; do
  case $w in
    native) for p in g++ cmake make googletest libbenchmark-dev valgrind clang libclang-rt-14-dev binutils; do need "$p"; done ;;
    i386) for p in gcc-multilib g++-multilib qemu-user; do need "$p"; done ;;
    windows) for p in mingw-w64 g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 wine64; do need "$p"; done ;;
    *) echo "setup.sh: unknown part $w" >&2; exit 2 ;;
  esac
done
if [ ${#packages[@]} -gt 0 ]; then
  echo "setup.sh: installing ${packages[*]}"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
fi
