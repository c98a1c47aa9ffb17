#!/usr/bin/env bash
# Benchmarks the whole payroll run and prints each figure beside its target.
#
#   bench/run_bench.sh [BUILD_DIR]
#
# Builds the runner, the plug-in and the benchmark tools in BUILD_DIR
# (default: build-bench at the top of the tree; configured as Release when
# it is new) and generates, for each size, two payroll databases with the
# same rows (kept in BUILD_DIR/bench-data, made again only when the
# generator changes):
#   key     the rows in key order, with the runner's indexes (`tervok init`)
#   random  the rows in a scrambled order and without the runner's indexes
#           on MSP, as a database loaded by another SQL client may be
# On each it runs the plain baseline and `tervok run --format csv` at 1, 2,
# 4, 8 and 14 threads (those the machine has cores for), and checks that
# the output is byte for byte the same at every thread count. On the key
# database of each size it also runs `run --save` (on a copy) at 8 threads
# or fewer, `report` of the period it saved, then `close` of that period
# (on a fresh copy of the saved database for each run) and `reopen` of the
# last close, and, when PostgreSQL 15's server is installed, the same
# payroll of the last size (BENCH_PG_LOANS) on a throwaway local server
# (started here, stopped at the end): its run, then its run --save, close and reopen, each right after
# SQLite's of the same payroll, the save beside a floor (psql's \copy of
# the same rows), counting the statements the server ran for each command
# (pg_stat_statements), comparing its output and each command's summary
# with SQLite's, and once more through bench/delay_proxy (a local proxy
# holding back each direction by 0.5 ms).
# It reports wall time, loans per second and peak memory of each run (the
# kernel's maxrss, and the peak of anonymous memory, which leaves out the
# database pages read through a memory map; the memory targets use it), then
# each target beside its figure; a target that needs work not done yet is
# printed as "not measured yet".
#
# Environment: BENCH_LOANS (the sizes, default "100000 1000000"; the first
# and the last are compared for memory and the last for the targets),
# BENCH_SEED (default 1), BENCH_REPEAT (runs of each measurement, the
# fastest kept; default 1), BENCH_PG (0 leaves PostgreSQL out), BENCH_PG_LOANS
# (the size run on PostgreSQL, one of BENCH_LOANS; default the last),
# BENCH_MAX_THREADS (the most threads a run is given; default the cores).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
sizes=${BENCH_LOANS:-100000 1000000}
seed=${BENCH_SEED:-1}
repeat=${BENCH_REPEAT:-1}
with_pg=${BENCH_PG:-1}
pg_size=${BENCH_PG_LOANS:-${sizes##* }}
period=2027-02-2

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
fi
ninja -C "$build" tervok_runner tervok bench_generate bench_baseline bench_measure delay_proxy \
  > /dev/null
bin=$build/bin
data=$build/bench-data
mkdir -p "$data"
out=$(mktemp -d "$data/out.XXXXXX")
pg_dir="" proxy_pid=""
cleanup() {
  if [ -n "$proxy_pid" ]; then kill "$proxy_pid" 2> /dev/null || true; fi
  rm -rf "$out"
  if [ -n "$pg_dir" ]; then
    "$top/runner/testing/pg_server.sh" stop "$pg_dir" > /dev/null 2>&1 || true
    rm -rf "$pg_dir"
  fi
}
trap cleanup EXIT

cores=$(nproc)
max_threads=${BENCH_MAX_THREADS:-$cores}
threads=""
for t in 1 2 4 8 14; do
  if [ "$t" -le "$cores" ] && [ "$t" -le "$max_threads" ]; then threads="$threads $t"; fi
done
save_threads=1
for t in $threads; do
  if [ "$t" -le 8 ]; then save_threads=$t; fi
done

# measure OUTPUT COMMAND...: runs the command $repeat times, its standard
# output to OUTPUT, and sets $wall, $peak_kb (maxrss) and $anon_kb (peak
# anonymous memory) to the fastest run's figures.
measure() {
  local output=$1 log="$out/last-run.err" best_wall="" best_peak="" best_anon="" line
  shift
  for _ in $(seq "$repeat"); do
    if ! line=$("$bin/bench_measure" --stdout "$output" --stderr "$log" -- "$@"); then
      echo "run_bench: failed: $*" >&2
      cat "$log" >&2
      exit 1
    fi
    read -r w p a <<< "$line"
    if [ -z "$best_wall" ] || awk -v a="$w" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$w
      best_peak=$p
      best_anon=$a
    fi
  done
  wall=$best_wall
  peak_kb=$best_peak
  anon_kb=$best_anon
}

# row N DATABASE PROGRAM: prints one line of the table from the figures.
row() {
  printf '%-9s %-8s %-16s %9.2f %12.0f %9.1f %9.1f\n' "$1" "$2" "$3" "$wall" \
    "$(echo "$1 / $wall" | bc -l)" "$(echo "$peak_kb / 1024" | bc -l)" \
    "$(echo "$anon_kb / 1024" | bc -l)"
}

load=$(cut -d ' ' -f 1-3 /proc/loadavg)
echo "machine: $cores cores ($(uname -m)), load average $load before the runs; seed $seed;" \
  "best of $repeat run(s) each"
printf '\n%-9s %-8s %-16s %9s %12s %9s %9s\n' loans database program "wall s" "loans/s" "peak MB" \
  "anon MB"
declare -A wall_of peak_of same_output grown_of explained_of
for n in $sizes; do
  for kind in key random; do
    db=$data/payroll-$n-seed$seed-$kind.db
    if [ ! -f "$db" ] || [ "$bin/bench_generate" -nt "$db" ]; then
      start=$(date +%s.%N)
      if [ "$kind" = key ]; then
        "$bin/bench_generate" --loans "$n" --seed "$seed" --out "$db" 2> /dev/null
      else
        "$bin/bench_generate" --loans "$n" --seed "$seed" --order random --indexes none \
          --out "$db" 2> /dev/null
      fi
      printf '(generated %s loans, %s, in %.1f s)\n' "$n" "$kind" \
        "$(echo "$(date +%s.%N) - $start" | bc)"
    fi
    measure /dev/null "$bin/bench_baseline" --db "$db" --period "$period"
    wall_of[$n,$kind,baseline]=$wall
    row "$n" "$kind" baseline
    same_output[$n,$kind]=yes
    for t in $threads; do
      measure "$out/t$t.csv" "$bin/tervok" run --db "$db" --period "$period" --format csv \
        --threads "$t" --on-stop continue
      wall_of[$n,$kind,t$t]=$wall
      peak_of[$n,$kind,t$t]=$anon_kb
      row "$n" "$kind" "tervok -j$t"
      if ! cmp -s "$out/t1.csv" "$out/t$t.csv"; then same_output[$n,$kind]=no; fi
    done
    if [ "$kind" = key ]; then
      mv "$out/t1.csv" "$out/key.csv"
      # The output of PostgreSQL's size, for its run of the same payroll.
      if [ "$n" = "$pg_size" ]; then cp "$out/key.csv" "$out/sqlite-pg-size.csv"; fi
    else
      cmp -s "$out/key.csv" "$out/t1.csv" && same_output[$n,across]=yes || same_output[$n,across]=no
    fi
    rm -f "$out"/t*.csv
  done
  rm -f "$out/key.csv"

  # --save on a copy of the key database, which it changes.
  copy=$out/save.db
  cp "$data/payroll-$n-seed$seed-key.db" "$copy"
  # Written to disk before the run: otherwise the save's first sync (its
  # switch to a write-ahead log) would write out the whole copy first.
  sync "$copy"
  before=$(stat -c %s "$copy")
  measure /dev/null "$bin/tervok" run --db "$copy" --period "$period" --format csv \
    --threads "$save_threads" --on-stop continue --save
  wall_of[$n,save]=$wall
  peak_of[$n,save]=$anon_kb
  grown_of[$n]=$(( $(stat -c %s "$copy") - before ))
  # What a saved loan keeps beside its rows: its explanation, once.
  explained_of[$n]=$(sqlite3 -batch -noheader "$copy" \
    "SELECT 1.0 * SUM(LENGTH(CAST(EXPLICACION AS BLOB))) / COUNT(EXPLICACION) FROM TAB_N")
  row "$n" key "save -j$save_threads"
  # report of the period just saved, beside the run of the same period.
  measure /dev/null "$bin/tervok" report --db "$copy" --period "$period" --format csv --quiet
  wall_of[$n,report]=$wall
  row "$n" key "report"
  # close of what that save saved, on its default threads, each run on a
  # fresh copy of the saved database (a close changes it); the fastest kept.
  mv "$copy" "$out/saved.db"
  close_best=""
  for _ in $(seq "$repeat"); do
    cp "$out/saved.db" "$copy"
    sync "$copy"
    repeat=1 measure /dev/null "$bin/tervok" close --db "$copy" --period "$period"
    if [ -z "$close_best" ] || awk -v a="$wall" -v b="$close_best" 'BEGIN { exit !(a < b) }'; then
      close_best=$wall
      close_peak=$peak_kb
      close_anon=$anon_kb
    fi
  done
  wall=$close_best peak_kb=$close_peak anon_kb=$close_anon
  wall_of[$n,close]=$wall
  row "$n" key "close"
  # reopen of that close, on the copy the last close closed.
  repeat=1 measure /dev/null "$bin/tervok" reopen --db "$copy" --period "$period"
  wall_of[$n,reopen]=$wall
  row "$n" key "reopen"
  rm -f "$copy" "$copy-wal" "$copy-shm" "$out/saved.db"
done

first=${sizes%% *}
last=${sizes##* }

# ---- PostgreSQL: the payroll of BENCH_PG_LOANS loans on a local server ----
# Each command runs on SQLite and then on PostgreSQL, one after the other,
# so that both meet the machine in the same state: run --save, close,
# reopen; after the save, the floor of writing its rows (psql's \copy of the
# same rows into the same table, emptied first in the same transaction).
# The server's statements are counted for each command (pg_stat_statements).
pg_wall="" pg_same="" pg_proxy_wall=""
declare -A pg_of sq_of pg_calls pg_proxied pg_alike
pg_run_calls=""
if [ "$with_pg" != 0 ] && [ -x /usr/lib/postgresql/15/bin/initdb ]; then
  pg_dir=$(mktemp -d /tmp/tervok-bench-pg.XXXXXX)
  pg_server=$top/runner/testing/pg_server.sh
  uri=$("$pg_server" start "$pg_dir")
  # The statement counter needs the library loaded when the server starts.
  psql "$uri" -qXc "ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'" > /dev/null
  "$pg_server" stop "$pg_dir" > /dev/null
  uri=$("$pg_server" start "$pg_dir")
  psql "$uri" -qXc "CREATE EXTENSION IF NOT EXISTS pg_stat_statements" > /dev/null
  "$bin/tervok" init "$uri" 2> /dev/null
  source_db=$data/payroll-$pg_size-seed$seed-key.db
  for table in TNM CPR CMP SETTINGS CONCEPT_SETTINGS MSP BALANCES LIB; do
    # Tab-separated text, NULL as \N: PostgreSQL's COPY text format (the
    # generated texts hold no tab, newline or backslash).
    sqlite3 -batch -noheader -separator $'\t' -nullvalue '\N' "$source_db" \
      "SELECT * FROM $table" | psql "$uri" -qXc "\\copy $table FROM STDIN" > /dev/null
  done
  psql "$uri" -qXc "ANALYZE" > /dev/null
  pg_threads=$save_threads
  # statements: the server's statements since the last reset, not counting
  # the counter's own.
  statements() {
    psql "$uri" -qXAtc "SELECT sum(calls) FROM pg_stat_statements
      WHERE query NOT LIKE '%pg_stat_statements%'"
  }
  reset_statements() { psql "$uri" -qXAtc "SELECT pg_stat_statements_reset()" > /dev/null; }
  # One run first, so that the server's caches are as warm as SQLite's.
  measure "$out/pg.csv" "$bin/tervok" run --db "$uri" --period "$period" --format csv \
    --threads "$pg_threads" --on-stop continue
  reset_statements
  measure "$out/pg.csv" "$bin/tervok" run --db "$uri" --period "$period" --format csv \
    --threads "$pg_threads" --on-stop continue
  pg_wall=$wall
  pg_run_calls=$(echo "$(statements) / $repeat" | bc -l)
  row "$pg_size" postgres "tervok -j$pg_threads"
  cmp -s "$out/sqlite-pg-size.csv" "$out/pg.csv" && pg_same=yes || pg_same=no
  rm -f "$out/pg.csv"

  sq=$out/pg-size-sqlite.db
  cp "$source_db" "$sq"
  sync "$sq"
  # book_step COMMAND TARGET: runs `tervok COMMAND` of the period on TARGET
  # once (a close or a reopen cannot run twice), its summary line kept.
  book_step() {
    local command=$1 target=$2
    if [ "$command" = save ]; then
      repeat=1 measure /dev/null "$bin/tervok" run --db "$target" --period "$period" \
        --format csv --threads "$save_threads" --on-stop continue --save
    else
      repeat=1 measure /dev/null "$bin/tervok" "$command" --db "$target" --period "$period"
    fi
    summary=$(grep -E "^tervok( $command)?:" "$out/last-run.err" | sed 's/; [0-9.]* s$//' || true)
  }
  for command in save close reopen; do
    book_step "$command" "$sq"
    sq_of[$command]=$wall
    sq_summary=$summary
    row "$pg_size" key "sqlite $command"
    reset_statements
    book_step "$command" "$uri"
    pg_of[$command]=$wall
    pg_calls[$command]=$(statements)
    [ "$summary" = "$sq_summary" ] && pg_alike[$command]=yes || pg_alike[$command]=no
    row "$pg_size" postgres "$command"
    if [ "$command" = save ]; then
      # The floor: the same rows copied by psql into the same tables.
      psql "$uri" -qXc "\\copy TAB_N TO '$out/tab_n.copy'" > /dev/null
      psql "$uri" -qXc "\\copy SAVED_EXPLANATIONS TO '$out/explained.copy'" > /dev/null
      printf '%s\n' "BEGIN;" "TRUNCATE TAB_N, SAVED_EXPLANATIONS;" \
        "\\copy TAB_N FROM '$out/tab_n.copy'" \
        "\\copy SAVED_EXPLANATIONS FROM '$out/explained.copy'" "COMMIT;" > "$out/floor.sql"
      repeat=1 measure /dev/null psql "$uri" -qX -v ON_ERROR_STOP=1 -f "$out/floor.sql"
      pg_of[copy]=$wall
      row "$pg_size" postgres "psql \\copy"
      rm -f "$out/tab_n.copy" "$out/explained.copy"
    fi
  done
  rm -f "$sq" "$sq-wal" "$sq-shm"

  # The same run, save, close and reopen through a proxy that holds back
  # each direction by 0.5 ms, as a network between machines would: a run
  # that paid a round trip a loan would take 1 ms a loan longer per
  # thread. The proxy stops by itself after 30 minutes at the latest.
  proxy_dir=$pg_dir/proxy
  mkdir -p "$proxy_dir"
  server_socket=$(echo "$uri" | sed -n 's/.*[?&]host=\([^&]*\).*/\1/p')/.s.PGSQL.5432
  "$bin/delay_proxy" "$proxy_dir/.s.PGSQL.5432" "$server_socket" 500 1800 &
  proxy_pid=$!
  for _ in $(seq 50); do [ -S "$proxy_dir/.s.PGSQL.5432" ] && break; sleep 0.1; done
  proxy_uri=$(echo "$uri" | sed "s|host=[^&]*|host=$proxy_dir|")
  measure "$out/pg.csv" "$bin/tervok" run --db "$proxy_uri" --period "$period" --format csv \
    --threads "$pg_threads" --on-stop continue
  pg_proxy_wall=$wall
  row "$pg_size" proxied "tervok -j$pg_threads"
  for command in save close reopen; do
    book_step "$command" "$proxy_uri"
    pg_proxied[$command]=$wall
    row "$pg_size" proxied "$command"
  done
  kill "$proxy_pid" 2> /dev/null || true
  wait "$proxy_pid" 2> /dev/null || true
  proxy_pid=""
  rm -f "$out/pg.csv"
fi

verdict() { awk -v x="$1" -v op="$2" -v t="$3" \
  'BEGIN { ok = (op == "<=") ? x <= t : x >= t; print ok ? "met" : "NOT MET" }'; }
# target TEXT FIGURE UNIT OP LIMIT: one line of the targets.
target() {
  printf '  %-66s %7.2f %-7s target %s %-6s %s\n' "$1" "$2" "$3" "$4" "$5" "$(verdict "$2" "$4" "$5")"
}

echo
echo "targets ($last loans unless said):"
for kind in key random; do
  ratio=$(echo "${wall_of[$last,$kind,t1]} / ${wall_of[$last,$kind,baseline]}" | bc -l)
  target "$kind database, 1 thread vs the baseline" "$ratio" "x time" "<=" 1.2
done
for kind in key random; do
  for t in 8 14; do
    limit=$([ "$t" = 8 ] && echo 6 || echo 9)
    if [ -n "${wall_of[$last,$kind,t$t]:-}" ]; then
      scaling=$(echo "${wall_of[$last,$kind,t1]} / ${wall_of[$last,$kind,t$t]}" | bc -l)
      target "$kind database, $t threads vs 1 thread" "$scaling" "x rate" ">=" "$limit"
    else
      echo "  $kind database, $t threads vs 1 thread: not measured ($cores cores, at most $max_threads threads)"
    fi
  done
done
for n in $sizes; do
  for kind in key random; do
    printf '  %-66s %7s %-7s target yes     %s\n' \
      "$n loans, $kind database, output alike at every thread count" "${same_output[$n,$kind]}" "" \
      "$([ "${same_output[$n,$kind]}" = yes ] && echo met || echo NOT MET)"
  done
  # Not a target: ledger rows of one loan on the same date come in the
  # order the database keeps them, and their sum in another order may end
  # in another last digit.
  printf '  %-66s %7s\n' "$n loans, the same output on both databases (1 thread)" \
    "${same_output[$n,across]}"
done
if [ "$first" != "$last" ]; then
  for t in 1 ${wall_of[$last,key,t8]:+8}; do
    memory=$(echo "${peak_of[$last,key,t$t]} / ${peak_of[$first,key,t$t]}" | bc -l)
    target "peak anonymous memory $last / $first loans, $t thread(s)" "$memory" "x" "<=" 1.3
  done
fi
save_ratio=$(echo "${wall_of[$last,save]} / ${wall_of[$last,key,t$save_threads]}" | bc -l)
target "run --save vs the plain run, $save_threads threads" "$save_ratio" "x time" "<=" 2
printf '  %-66s %7.0f bytes (%s loans)\n' "database growth per saved loan, all of it" \
  "$(echo "${grown_of[$last]} / $last" | bc -l)" "$last"
target "stored per saved loan beyond its rows (its explanation), bytes" "${explained_of[$last]}" \
  "bytes" "<=" 300
if [ "$first" != "$last" ]; then
  memory=$(echo "${peak_of[$last,save]} / ${peak_of[$first,save]}" | bc -l)
  target "run --save, peak anonymous memory $last / $first loans" "$memory" "x" "<=" 1.3
fi
if [ -n "$pg_wall" ]; then
  pg_ratio=$(echo "$pg_wall / ${wall_of[$pg_size,key,t$pg_threads]}" | bc -l)
  target "PostgreSQL vs SQLite, $pg_size loans, $pg_threads threads" "$pg_ratio" "x time" "<=" 3
  target "PostgreSQL statements a loan: run" "$(echo "$pg_run_calls / $pg_size" | bc -l)" "" \
    "<=" 0.05
  for command in save close reopen; do
    target "PostgreSQL statements a loan: $command" \
      "$(echo "${pg_calls[$command]} / $pg_size" | bc -l)" "" "<=" 0.05
  done
  printf '  %-66s %7s %-7s target yes     %s\n' \
    "$pg_size loans, PostgreSQL's output the same as SQLite's, $pg_threads threads" "$pg_same" "" \
    "$([ "$pg_same" = yes ] && echo met || echo NOT MET)"
  for command in save close reopen; do
    printf '  %-66s %7s %-7s target yes     %s\n' \
      "PostgreSQL's $command says what SQLite's says" "${pg_alike[$command]}" "" \
      "$([ "${pg_alike[$command]}" = yes ] && echo met || echo NOT MET)"
  done
  target "PostgreSQL run --save vs psql's \\copy of the same rows" \
    "$(echo "${pg_of[save]} / ${pg_of[copy]}" | bc -l)" "x time" "<=" 1.5
  target "PostgreSQL run --save vs SQLite's, $save_threads threads" \
    "$(echo "${pg_of[save]} / ${sq_of[save]}" | bc -l)" "x time" "<=" 4
  for command in close reopen; do
    target "PostgreSQL $command vs SQLite's" \
      "$(echo "${pg_of[$command]} / ${sq_of[$command]}" | bc -l)" "x time" "<=" 3
    target "PostgreSQL $command vs PostgreSQL's run --save" \
      "$(echo "${pg_of[$command]} / ${pg_of[save]}" | bc -l)" "x time" "<=" 2
  done
  # What the proxy's delay adds to the run, against what one round trip a
  # loan would add (1 ms a loan, spread over the threads).
  printf '  %-66s %7.2f s       (one round trip a loan would add %.1f s)\n' \
    "PostgreSQL through a proxy delaying 0.5 ms each way, time added" \
    "$(echo "$pg_proxy_wall - $pg_wall" | bc -l)" "$(echo "$pg_size * 0.001 / $pg_threads" | bc -l)"
  for command in save close reopen; do
    target "PostgreSQL $command through the proxy vs its local time" \
      "$(echo "${pg_proxied[$command]} / ${pg_of[$command]}" | bc -l)" "x time" "<=" 1.2
  done
else
  echo "  PostgreSQL vs SQLite and round trips a loan: not measured (no server, or BENCH_PG=0)"
fi
if [ -n "${wall_of[$last,key,t8]:-}" ]; then
  target "report of the saved period vs the 8-thread run" \
    "$(echo "${wall_of[$last,report]} / ${wall_of[$last,key,t8]}" | bc -l)" "x time" "<=" 1
fi
for n in $sizes; do
  target "$n loans, close vs the run --save that saved it" \
    "$(echo "${wall_of[$n,close]} / ${wall_of[$n,save]}" | bc -l)" "x time" "<=" 2
done
