#!/usr/bin/env bash
# Figures of a default board run of the programmer (fresh in-memory flash, NAND boot,
# the linked package). Prints figures; asserts nothing. Extra arguments go to
# ramflasher-board.
#
#   modelled time    the virtual time of the whole run, split into the time the NAND chip
#                    was busy (array and bus time of every accepted operation), the time
#                    the console transmitter was busy, and the rest (CPU time)
#   NAND floor       the chip time that the images' data needs at least: every page of
#                    every image programmed once and read back once, every block it needs
#                    erased once (the partition table, meta record and bad-block table are
#                    not counted)
#   per byte         instructions executed per image byte programmed
#   peak resident    the board process's largest resident set (getrusage)
#   raw image        the same run of the raw image (ramflasher.bin), which the board checks
#                    as it checks the ELF file: its wall time, the ratio to the ELF file's,
#                    and the checks' lines of --stats
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${RAMFLASHER_BUILD_DIR:-$top/build}
board="$build/ramflasher-board"
elf="$build/target/ramflasher.elf"
bin="$build/target/ramflasher.bin"
"$top/scripts/build.sh" ramflasher-board >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
"$board" -q --stats --console-times "$tmp/times" "$@" "$elf" >"$tmp/console" 2>"$tmp/stats" || status=$?
raw_status=0
"$board" -q --stats "$@" "$bin" >/dev/null 2>"$tmp/raw_stats" || raw_status=$?

stat() { sed -n "s/^$1:[[:space:]]*//p" "${2:-$tmp/stats}" | head -n1; }
num() { stat "$1" | sed 's/ ns$//'; }

# Console line times: "<ns>\t<line, escaped>"; the escaped lines end in a literal \r\n.
scan=$(awk -F '\t' 'index($2, "Scanning device for bad blocks\\r\\n") && !t { t = $1 } END { print t }' "$tmp/times")
report=$(awk -F '\t' 'index($2, "------ Report ------") { t = $1 } END { print t }' "$tmp/times")
# Image lengths as the header dump prints them ("\timg_len:\t<n>\r\n").
lens=$(tr -d '\r' <"$tmp/console" | sed -n 's/^\timg_len:\t\([0-9]*\)$/\1/p' | tr '\n' ' ')

awk -v insns="$(num instructions)" -v virt="$(num "virtual time")" -v nand="$(num "nand busy time")" \
    -v cons="$(num "console time")" -v scan="${scan:-0}" -v report="${report:-0}" -v lens="$lens" \
    -v wall="$(stat "wall time")" -v mips="$(stat "emulated MIPS")" -v coh="$(stat coherence)" \
    -v align="$(stat alignment)" \
    -v raw_wall="$(stat "wall time" "$tmp/raw_stats")" -v raw_insns="$(stat instructions "$tmp/raw_stats")" \
    -v raw_coh="$(stat coherence "$tmp/raw_stats")" -v raw_align="$(stat alignment "$tmp/raw_stats")" \
    -v raw_status="$raw_status" \
    -v rss="$(stat "peak resident" | sed 's/ KiB$//')" \
    -v status="$status" '
BEGIN {
  # The chip model: 2048 + 64 bytes a page, 64 pages a block; 200 us program, 25 us read,
  # 3.5 ms erase, 25 ns a byte on the bus (page and spare with the ECC bytes).
  t_prog = 200000 + 2112 * 25; t_read = 25000 + 2112 * 25; t_erase = 3500000
  n = split(lens, L, " "); bytes = 0; floor = 0
  for (i = 1; i <= n; i++) {
    pages = int((L[i] + 2047) / 2048); blocks = int((pages + 63) / 64)
    bytes += L[i]; floor += pages * (t_prog + t_read) + blocks * t_erase
  }
  cpu = virt - nand - cons
  printf "instructions:                  %d\n", insns
  printf "modelled time, whole run:      %.3f ms\n", virt / 1e6
  printf "  NAND busy:                   %.3f ms\n", nand / 1e6
  printf "  console:                     %.3f ms\n", cons / 1e6
  printf "  CPU (the rest):              %.3f ms\n", cpu / 1e6
  if (scan && report) printf "scan to report (modelled):     %.3f ms\n", (report - scan) / 1e6
  printf "image bytes programmed:        %d in %d images\n", bytes, n
  printf "NAND floor for that data:      %.3f ms\n", floor / 1e6
  if (floor > 0) printf "modelled time / NAND floor:    %.2f\n", virt / floor
  if (bytes > 0) printf "instructions per image byte:   %.2f\n", insns / bytes
  printf "wall time:                     %s\n", wall
  printf "emulated MIPS:                 %s\n", mips
  if (rss != "") printf "board peak resident memory:    %.1f MiB\n", rss / 1024
  printf "coherence check:               %s\n", coh
  printf "alignment check:               %s\n", align
  printf "board exit status:             %s\n", status
  printf "raw image, the same run:\n"
  printf "  instructions:                %d\n", raw_insns
  printf "  wall time:                   %s\n", raw_wall
  if (wall + 0 > 0) printf "  wall time, raw image / ELF:  %.2f\n", raw_wall / wall
  printf "  coherence check:             %s\n", raw_coh
  printf "  alignment check:             %s\n", raw_align
  printf "  board exit status:           %s\n", raw_status
}'
# A run that did not end at its breakpoint: what the board said beside its figures.
report_stop() {
  if [ "$1" -eq 2 ]; then
    grep -v -E '^(instructions|virtual time|wall time|emulated MIPS|peak resident|nand|console time|coherence|alignment)' "$2" >&2 || true
  fi
}
report_stop "$status" "$tmp/stats"
report_stop "$raw_status" "$tmp/raw_stats"
