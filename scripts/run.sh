#!/usr/bin/env bash
# Builds the programmer and runs it on the emulated board with the default images.
# Extra arguments go to ramflasher-board (see README); a --flash among them replaces the
# default flash file, which the board would otherwise refuse as a second one.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${RAMFLASHER_BUILD_DIR:-$top/build}
"$top/scripts/deps.sh"
"$top/scripts/build.sh" ramflasher-board
flash=(--flash "$build/nand.flash")
for a in "$@"; do
  case "$a" in --flash | --flash=*) flash=() ;; esac
done
exec "$build/ramflasher-board" "${flash[@]}" "$@" "$build/target/ramflasher.elf"
