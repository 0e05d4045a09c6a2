#!/usr/bin/env bash
# Builds the kit and runs its main job: modhost walking every module (modhost --demo).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh native
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
build/default/bin/modhost --demo
