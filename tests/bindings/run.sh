#!/bin/sh
# Runs one binding's test in its language: run.sh PROGRAM TEST ARGS... Exits 77 (a skipped
# ctest entry) when this machine lacks the language's runtime, or Node.js lacks koffi.
program=$1
shift
command -v "$program" >/dev/null 2>&1 || { echo "skipped: no $program on this machine"; exit 77; }
if [ "$program" = node ] && ! node -e "require.resolve('koffi', { paths: [process.cwd()] })" 2>/dev/null; then
  echo "skipped: koffi is not installed in $(pwd) (npm ci there)"; exit 77
fi
exec "$program" "$@"
