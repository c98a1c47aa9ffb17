#!/usr/bin/env bash
# Times `tervok import` of a loans file against sqlite3's own `.import` of
# the same file into the same table, and prints both beside the target
# (import within 3 times the sqlite3 shell's time); then the time and peak
# memory of an import of /dev/zero (under 2 s and 100 MB).
#
#   bench/import_bench.sh [BUILD_DIR]
#
# Builds the runner and the generator in BUILD_DIR (default: build-bench,
# configured as Release when it is new), generates BENCH_LOANS loans
# (default 100000) and writes them as MSP.csv, then loads that file into a
# copy of the generated database without its loans, each way. BENCH_REPEAT (default 3) runs of
# each, the fastest kept.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
loans=${BENCH_LOANS:-100000}
repeat=${BENCH_REPEAT:-3}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
fi
ninja -C "$build" tervok_runner tervok bench_generate > /dev/null
bin=$build/bin
work=$(mktemp -d /tmp/tervok-import-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$bin/bench_generate" --loans "$loans" --out "$work/source.db" > /dev/null
sqlite3 -header -csv "$work/source.db" "SELECT * FROM MSP" > "$work/MSP.csv"
# What the loans refer to stays: the target is the generated database less
# its loans.
cp "$work/source.db" "$work/base.db"
sqlite3 "$work/base.db" "DELETE FROM MSP; VACUUM"

# Prints the seconds the fastest of $repeat runs of "$@" took, each on a
# fresh copy of the base database, $work/target.db; fails when "$@" does.
fastest() {
  local best=""
  for _ in $(seq "$repeat"); do
    cp "$work/base.db" "$work/target.db"
    local start end took
    start=$(date +%s.%N)
    "$@" > /dev/null 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
    end=$(date +%s.%N)
    took=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
    if [ -z "$best" ] || awk -v t="$took" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$took; fi
  done
  printf '%.3f' "$best"
}

shell=$(fastest sqlite3 "$work/target.db" ".import --csv --skip 1 $work/MSP.csv MSP")
shell_rows=$(sqlite3 "$work/target.db" "SELECT count(*) FROM MSP")
ours=$(fastest "$bin/tervok" import --db "$work/target.db" MSP "$work/MSP.csv")
our_rows=$(sqlite3 "$work/target.db" "SELECT count(*) FROM MSP")
ratio=$(awk -v a="$ours" -v b="$shell" 'BEGIN { print a / b }')
printf 'loans in MSP.csv          %d\n' "$loans"
printf 'sqlite3 .import           %s s (%d rows)\n' "$shell" "$shell_rows"
printf 'tervok import             %s s (%d rows, every cell checked)\n' "$ours" "$our_rows"
printf 'ratio                     %.2f (target: under 3)\n' "$ratio"

# An endless file: the reading stops at the first line longer than 1 MiB.
cp "$work/base.db" "$work/target.db"
/usr/bin/time -f '%e %M' -o "$work/time" "$bin/tervok" import --db "$work/target.db" MSP /dev/zero \
  > /dev/null 2> "$work/err" && { echo "import of /dev/zero succeeded" >&2; exit 1; }
read -r zero_seconds zero_kib < <(tail -1 "$work/time")
printf 'tervok import /dev/zero   %s s, peak %d MiB (target: under 2 s, 100 MB): %s\n' \
  "$zero_seconds" $((zero_kib / 1024)) "$(head -c 120 "$work/err" | head -1)"
