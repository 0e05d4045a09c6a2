#!/usr/bin/env bash
# Builds the kit and runs its main job: a host that loads every module and walks it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh native
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
build/default/bin/kit_demo "$@"
