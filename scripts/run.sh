#!/usr/bin/env bash
# Builds the programmer and runs it on the emulated board with the default images.
# Extra arguments go to ramflasher-board (see README).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${RAMFLASHER_BUILD_DIR:-$top/build}
"$top/scripts/deps.sh"
"$top/scripts/build.sh" ramflasher-board
exec "$build/ramflasher-board" --flash "$build/nand.flash" "$@" "$build/target/ramflasher.elf"
