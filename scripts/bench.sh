#!/usr/bin/env bash
# Figures of a default board run of the programmer (fresh in-memory flash, NAND boot):
# emulated instructions, the virtual time of the bad-block scan and table write (from the
# console line "Scanning device for bad blocks" to the closing line), the virtual time of
# the whole run, wall time and emulated MIPS. Prints figures; asserts nothing.
# Extra arguments go to ramflasher-board.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${RAMFLASHER_BUILD_DIR:-$top/build}
board="$build/ramflasher-board"
elf="$build/target/ramflasher.elf"
if [ ! -x "$board" ] || [ ! -f "$elf" ]; then
  "$top/scripts/build.sh"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
"$board" -q --stats --console-times "$tmp/times" "$@" "$elf" >"$tmp/console" 2>"$tmp/stats" || status=$?

stat() { sed -n "s/^$1:[[:space:]]*//p" "$tmp/stats" | head -n1; }

# Console line times: "<ns>\t<line, escaped>"; the escaped lines end in a literal \r\n.
scan=$(awk -F '\t' 'index($2, "Scanning device for bad blocks\\r\\n") && !t { t = $1 } END { print t }' "$tmp/times")
closing=$(awk -F '\t' '$2 == "\\t- Program Terminated -\\r\\n" { t = $1 } END { print t }' "$tmp/times")

printf 'instructions:                  %s\n' "$(stat instructions)"
if [ -n "$scan" ] && [ -n "$closing" ]; then
  awk -v a="$scan" -v b="$closing" 'BEGIN { printf "bad-block scan and table:      %.3f ms (virtual)\n", (b - a) / 1e6 }'
else
  printf 'bad-block scan and table:      n/a (scan line or closing line missing on the console)\n'
fi
virt=$(stat "virtual time" | sed 's/ ns$//')
awk -v v="${virt:-0}" 'BEGIN { printf "virtual time, whole run:       %.3f ms\n", v / 1e6 }'
printf 'wall time:                     %s\n' "$(stat "wall time")"
printf 'emulated MIPS:                 %s\n' "$(stat "emulated MIPS")"
printf 'board exit status:             %s\n' "$status"
if [ "$status" -eq 2 ]; then
  grep -v '^\(instructions\|virtual time\|wall time\|emulated MIPS\):' "$tmp/stats" >&2 || true
fi
