#!/usr/bin/env bash
# Configures and builds everything (target program, board, host tests) in build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${RAMFLASHER_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
