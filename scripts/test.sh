#!/usr/bin/env bash
# Builds and runs every test: host unit tests and board tests of the real ARM program in
# build/, then the host unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-san/. Any failure or sanitizer finding fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${RAMFLASHER_BUILD_DIR:-$top/build}
san=${RAMFLASHER_SAN_BUILD_DIR:-$build-san}
"$top/scripts/deps.sh"
"$top/scripts/build.sh"
cmake -S "$top" -B "$san" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAMFLASHER_SANITIZE=ON >/dev/null
cmake --build "$san" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$build" && ctest --output-on-failure -j "$(nproc)")
(cd "$san" && ctest --output-on-failure -j "$(nproc)")
