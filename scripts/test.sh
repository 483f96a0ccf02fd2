#!/usr/bin/env bash
# Builds and runs every test: host unit tests and board tests of the real ARM program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh"
cd "${RAMFLASHER_BUILD_DIR:-$top/build}"
ctest --output-on-failure -j "$(nproc)"
