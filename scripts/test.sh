#!/usr/bin/env bash
# Builds and runs every test, in three stages:
#   build            the Debian packages, then build/ (ARM program, board, tools, host
#                    tests) and build-san/ (host tests under AddressSanitizer and
#                    UndefinedBehaviorSanitizer)
#   plain tests      ctest in build/ (host unit tests and board tests of the ARM program),
#                    and the whole unit-test program in one process, in shuffled order
#   sanitizer tests  the same two in build-san/ (host unit tests only)
# Each stage starts with a banner; the last lines say for each stage whether it passed,
# failed or did not run. A test stage runs when its own tree built. Any failure or
# sanitizer finding makes the exit status 1.
#
# Parallelism follows the cores and the memory: ctest runs as many tests at once as
# there are cores, and no more than the memory that is available when the stage starts
# holds, by what each test declares it needs (RESOURCE_GROUPS "mem:N", N x 100 MiB; see
# CMakeLists.txt). RAMFLASHER_TEST_JOBS and RAMFLASHER_TEST_MEM_MB override the two;
# RAMFLASHER_TEST_SEED repeats the shuffled order of an earlier run.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${RAMFLASHER_BUILD_DIR:-$top/build}
san=${RAMFLASHER_SAN_BUILD_DIR:-$build-san}
jobs=${RAMFLASHER_TEST_JOBS:-$(nproc)}

declare -A result=([build]="not run" [plain tests]="not run" [sanitizer tests]="not run")
declare -A detail=()
failed=0

banner() { printf '\n==================== %s ====================\n' "$1"; }

# The ctest cases that failed, from ctest's own list at the end of its output, with a
# word on those that a signal ended.
failures() {
  sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$1" | grep -E '^[[:space:]]+[0-9]+ - ' |
    sed -E 's/^[[:space:]]+[0-9]+ - //' | while IFS= read -r line; do
      case "$line" in
        *"(Subprocess killed)") echo "    $line: killed by a signal (SIGKILL: the kernel's out-of-memory killer, or a kill from outside)" ;;
        *"(SEGFAULT)") echo "    $line: killed by a signal (SIGSEGV)" ;;
        *"(Subprocess terminated)") echo "    $line: killed by a signal (SIGTERM)" ;;
        *"(Subprocess aborted)"|*"(Child aborted)") echo "    $line: killed by a signal (SIGABRT)" ;;
        *"(ILLEGAL)") echo "    $line: killed by a signal (SIGILL)" ;;
        *"(NUMERICAL)") echo "    $line: killed by a signal (SIGFPE)" ;;
        *"(INTERRUPT)") echo "    $line: killed by a signal (SIGINT)" ;;
        *"(Bus error)") echo "    $line: killed by a signal (SIGBUS)" ;;
        *"(SIG"*")") echo "    $line: killed by a signal (${line##*\(}" ;;
        *) echo "    $line" ;;
      esac
    done
}

# The resources ctest may hand out: one pool "mem" of 100 MiB slots, what /proc/meminfo
# says is available now less a reserve of 2 GiB for the rest of the machine and the two whole runs, and at
# least what the largest test declares, so that each can still run on its own.
resource_pool() {
  local mb=${RAMFLASHER_TEST_MEM_MB:-}
  if [ -z "$mb" ]; then
    mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo 2>/dev/null)
    mb=$(( ${mb:-4096} - 2048 ))
  fi
  local slots=$(( mb / 100 ))
  [ "$slots" -lt 20 ] && slots=20
  printf '{"version":{"major":1,"minor":0},"local":[{"mem":[{"id":"0","slots":%d}]}]}\n' "$slots" >"$2"
  echo "$1: $jobs jobs at most, $(( slots * 100 )) MiB for the tests"
}

# The unit-test program whole, in one process and shuffled order: a test that passes
# only in a process of its own (state left behind by another) fails here. It starts in
# the background as soon as its tree is built, one more process beside ctest's.
seed=${RAMFLASHER_TEST_SEED:-$(( (RANDOM << 15 | RANDOM) % 99999 + 1 ))}
declare -A whole_pid=() whole_log=()
start_whole() {
  whole_log[$1]=$(mktemp)
  "$2/unit_tests" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1 >"${whole_log[$1]}" 2>&1 &
  whole_pid[$1]=$!
}

# ctest over one tree, then the outcome of its whole run.
run_tests() {
  local stage=$1 dir=$2 log status=0
  log=$(mktemp)
  resource_pool "$stage" "$dir/ctest-resources.json"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --resource-spec-file "$dir/ctest-resources.json") 2>&1 |
    tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  detail[$stage]=$(failures "$log")
  rm -f "$log"
  echo
  echo "unit_tests whole, in shuffled order (--gtest_shuffle --gtest_random_seed=$seed):"
  local rc=0
  wait "${whole_pid[$stage]}" || rc=$?
  if [ "$rc" -eq 0 ]; then
    tail -n 2 "${whole_log[$stage]}"
  else
    cat "${whole_log[$stage]}"
    status=1
    if [ "$rc" -gt 128 ]; then
      detail[$stage]+=$'\n'"    unit_tests whole: killed by a signal (SIG$(kill -l $((rc - 128)) 2>/dev/null || echo $((rc - 128))))"
    fi
    detail[$stage]+=$'\n'"    unit_tests whole in shuffled order, seed $seed (RAMFLASHER_TEST_SEED=$seed repeats it):"
    detail[$stage]+=$'\n'$(sed -n 's/^\[  FAILED  \] \([^ ]*\) (.*/      \1/p' "${whole_log[$stage]}" | sort -u)
  fi
  rm -f "${whole_log[$stage]}"
  if [ "$status" -eq 0 ]; then result[$stage]=passed; else result[$stage]=failed; failed=1; fi
}

banner build
plain_built=0 san_built=0
if "$top/scripts/deps.sh"; then
  "$top/scripts/build.sh" && plain_built=1
  cmake -S "$top" -B "$san" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAMFLASHER_SANITIZE=ON >/dev/null &&
    cmake --build "$san" -j "$(nproc)" && san_built=1
else
  detail[build]="    the Debian packages could not be installed"
fi
if [ "$plain_built" -eq 1 ] && [ "$san_built" -eq 1 ]; then
  result[build]=passed
else
  result[build]=failed
  failed=1
  [ "$plain_built" -eq 1 ] || detail[build]+="    build/ did not build"$'\n'
  [ "$san_built" -eq 1 ] || detail[build]+="    build-san/ did not build"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

[ "$plain_built" -eq 1 ] && start_whole "plain tests" "$build"
[ "$san_built" -eq 1 ] && start_whole "sanitizer tests" "$san"
if [ "$plain_built" -eq 1 ]; then
  banner "plain tests"
  run_tests "plain tests" "$build"
fi
if [ "$san_built" -eq 1 ]; then
  banner "sanitizer tests"
  run_tests "sanitizer tests" "$san"
fi

banner summary
for stage in build "plain tests" "sanitizer tests"; do
  printf '%-16s %s\n' "$stage:" "${result[$stage]}"
  [ -n "${detail[$stage]:-}" ] && printf '%s\n' "${detail[$stage]}" | sed '/^$/d'
done
exit "$failed"
