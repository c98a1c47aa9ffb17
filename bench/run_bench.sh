#!/usr/bin/env bash
# Benchmarks the whole payroll run and prints each figure beside its target.
#
#   bench/run_bench.sh [BUILD_DIR]
#
# Builds the runner, the plug-in and the benchmark tools in BUILD_DIR
# (default: build-bench at the top of the tree; configured as Release when
# it is new), generates payroll databases of 100,000 and 1,000,000 loans
# (kept in BUILD_DIR/bench-data and made again only when the generator
# changes), then runs, on each, the plain baseline and `tervok run --format
# csv` at 1, 2, 4 and 8 threads (those the machine has cores for), output to
# /dev/null, and reports wall time, loans per second and peak memory.
#
# Environment: BENCH_LOANS (the sizes, default "100000 1000000"; the first
# and the last are compared for memory), BENCH_SEED (default 1),
# BENCH_REPEAT (runs of each measurement, the fastest kept; default 1).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
sizes=${BENCH_LOANS:-100000 1000000}
seed=${BENCH_SEED:-1}
repeat=${BENCH_REPEAT:-1}
period=2027-02-2

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
fi
ninja -C "$build" tervok_runner tervok bench_generate bench_baseline bench_measure > /dev/null
bin=$build/bin
data=$build/bench-data
mkdir -p "$data"

cores=$(nproc)
threads=""
for t in 1 2 4 8; do
  if [ "$t" -le "$cores" ]; then threads="$threads $t"; fi
done

# measure NAME COMMAND...: runs the command $repeat times, output to
# /dev/null, and sets $wall and $peak_kb to the fastest run's figures.
measure() {
  local log="$data/last-run.err" best_wall="" best_peak="" line
  for _ in $(seq "$repeat"); do
    if ! line=$("$bin/bench_measure" --stdout /dev/null --stderr "$log" -- "$@"); then
      echo "run_bench: failed: $*" >&2
      cat "$log" >&2
      exit 1
    fi
    read -r w p <<< "$line"
    if [ -z "$best_wall" ] || awk -v a="$w" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$w
      best_peak=$p
    fi
  done
  wall=$best_wall
  peak_kb=$best_peak
}

echo "machine: $cores cores ($(uname -m)); seed $seed; best of $repeat run(s) each"
printf '\n%-9s %-10s %9s %12s %9s\n' loans program "wall s" "loans/s" "peak MB"
declare -A wall_of peak_of
for n in $sizes; do
  db=$data/payroll-$n-seed$seed.db
  if [ ! -f "$db" ] || [ "$bin/bench_generate" -nt "$db" ]; then
    start=$(date +%s.%N)
    "$bin/bench_generate" --loans "$n" --seed "$seed" --out "$db" 2> /dev/null
    printf '(generated %s loans in %.1f s)\n' "$n" "$(echo "$(date +%s.%N) - $start" | bc)"
  fi
  runs="baseline"
  for t in $threads; do runs="$runs t$t"; done
  for run in $runs; do
    if [ "$run" = baseline ]; then
      measure "$bin/bench_baseline" --db "$db" --period "$period"
      name="baseline"
    else
      measure "$bin/tervok" run --db "$db" --period "$period" --format csv \
        --threads "${run#t}" --on-stop continue
      name="tervok -j${run#t}"
    fi
    wall_of[$n,$run]=$wall
    peak_of[$n,$run]=$peak_kb
    printf '%-9s %-10s %9.2f %12.0f %9.1f\n' "$n" "$name" "$wall" \
      "$(echo "$n / $wall" | bc -l)" "$(echo "$peak_kb / 1024" | bc -l)"
  done
done

first=${sizes%% *}
last=${sizes##* }
verdict() { awk -v x="$1" -v op="$2" -v t="$3" \
  'BEGIN { ok = (op == "<=") ? x <= t : x >= t; print ok ? "met" : "NOT MET" }'; }

echo
echo "targets:"
ratio=$(echo "${wall_of[$last,t1]} / ${wall_of[$last,baseline]}" | bc -l)
printf '  %s loans, 1 thread vs the baseline: %5.2f x the time    target <= 1.50   %s\n' \
  "$last" "$ratio" "$(verdict "$ratio" "<=" 1.5)"
if [ -n "${wall_of[$last,t8]:-}" ]; then
  scaling=$(echo "${wall_of[$last,t1]} / ${wall_of[$last,t8]}" | bc -l)
  printf '  %s loans, 8 threads vs 1 thread:   %5.2f x the rate    target >= 5.60   %s\n' \
    "$last" "$scaling" "$(verdict "$scaling" ">=" 5.6)"
else
  echo "  8 threads vs 1 thread: not measured, the machine has $cores cores"
fi
if [ "$first" != "$last" ]; then
  for t in 1 ${wall_of[$last,t8]:+8}; do
    memory=$(echo "${peak_of[$last,t$t]} / ${peak_of[$first,t$t]}" | bc -l)
    printf '  peak memory %s / %s loans, %s thread(s): %5.2f x   target <= 1.30   %s\n' \
      "$last" "$first" "$t" "$memory" "$(verdict "$memory" "<=" 1.3)"
  done
fi
