#!/usr/bin/env bash
# Measures what a close adds to the book's log: the bytes of its log tables
# (CLOSES, CLOSE_LOG and their keys, as the database stores them, pages
# and all) before and after `close` of a saved period, divided by the
# fields the close changed, on SQLite and on PostgreSQL; and the growth of
# the SQLite file itself over the close. Prints each beside the target (at
# most 64 bytes a changed field).
#
#   bench/close_log_bench.sh [BUILD_DIR]
#
# Builds the runner and the generator in BUILD_DIR (default: build-bench,
# configured as Release when it is new), generates BENCH_LOANS loans
# (default 1000000; kept in BUILD_DIR/bench-data), saves the period with
# `run --save` on a copy and closes it. BENCH_PG=0 leaves PostgreSQL out
# (otherwise a throwaway local server, started here and stopped at the end).
# The wall time of the close and of the reopen that follows it is printed
# too.
# OLD_TERVOK=PATH measures a runner of another version the same way, for
# comparison (its log tables are those named CLOSE%).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
loans=${BENCH_LOANS:-1000000}
with_pg=${BENCH_PG:-1}
threads=4
period=2027-02-2

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
fi
ninja -C "$build" -j 4 tervok_runner tervok bench_generate > /dev/null
bin=$build/bin
data=$build/bench-data
mkdir -p "$data"
source_db=$data/payroll-$loans-seed1-key.db
if [ ! -f "$source_db" ] || [ "$bin/bench_generate" -nt "$source_db" ]; then
  "$bin/bench_generate" --loans "$loans" --seed 1 --out "$source_db" 2> /dev/null
fi
work=$(mktemp -d /tmp/tervok-close-log-bench.XXXXXX)
pg_dir=""
cleanup() {
  if [ -n "$pg_dir" ]; then "$top/runner/testing/pg_server.sh" stop "$pg_dir" > /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The fields a close's summary says it changed.
fields_of() { sed -n 's/.*loans, \([0-9]*\) fields changed.*/\1/p' "$1" | head -1; }

# The bytes of the log's tables and their keys in SQLite file $1.
sqlite_log_bytes() {
  sqlite3 "$1" "SELECT COALESCE(SUM(pgsize), 0) FROM dbstat WHERE name IN
    (SELECT name FROM sqlite_master WHERE tbl_name LIKE 'CLOSE%' AND tbl_name <> 'CLOSED_PERIODS')"
}
sqlite_file_bytes() { sqlite3 "$1" "PRAGMA page_count" | awk -v s="$(sqlite3 "$1" "PRAGMA page_size")" '{ print $1 * s }'; }

# timed FILE COMMAND...: runs COMMAND, its standard error into FILE, and
# prints its wall time in seconds.
timed() {
  local file=$1 start end
  shift
  start=$(date +%s.%N)
  "$@" > /dev/null 2> "$file"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l | xargs printf "%.2f"
}

# report LABEL BEFORE AFTER FIELDS
report() {
  awk -v label="$1" -v before="$2" -v after="$3" -v fields="$4" 'BEGIN {
    per = fields > 0 ? (after - before) / fields : 0
    printf "%-44s %12.0f bytes for %9d fields: %6.1f bytes a field  (target <= 64: %s)\n",
      label, after - before, fields, per, per <= 64 ? "met" : "NOT met"
  }'
}

# sqlite_close TERVOK LABEL
sqlite_close() {
  local tervok=$1 label=$2 db=$work/sqlite.db
  cp "$source_db" "$db"
  # The generator made this runner's log tables: another version makes its own.
  sqlite3 "$db" "DROP TABLE IF EXISTS CLOSES; DROP TABLE IF EXISTS CLOSE_LOG"
  "$tervok" init "$db" > /dev/null 2>&1
  "$tervok" run --db "$db" --period "$period" --format csv --threads "$threads" \
    --on-stop continue --save > /dev/null 2> "$work/save.err"
  local log_before file_before
  log_before=$(sqlite_log_bytes "$db")
  file_before=$(sqlite_file_bytes "$db")
  local close_s reopen_s fields
  close_s=$(timed "$work/close.err" "$tervok" close --db "$db" --period "$period")
  fields=$(fields_of "$work/close.err")
  report "$label SQLite, log tables" "$log_before" "$(sqlite_log_bytes "$db")" "$fields"
  report "$label SQLite, whole file" "$file_before" "$(sqlite_file_bytes "$db")" "$fields"
  reopen_s=$(timed "$work/reopen.err" "$tervok" reopen --db "$db" --period "$period")
  echo "$label SQLite: close ${close_s} s, reopen ${reopen_s} s"
  rm -f "$db" "$db"-wal "$db"-shm
}

echo "$loans loans, period $period saved with run --save, then closed"
sqlite_close "$bin/tervok" "this runner,"
if [ -n "${OLD_TERVOK:-}" ]; then sqlite_close "$OLD_TERVOK" "OLD_TERVOK,"; fi

# pg_close TERVOK LABEL: the same on the server, its tables made afresh.
pg_close() {
  local tervok=$1 label=$2 close_s reopen_s before
  psql "$uri" -qXc "DROP SCHEMA public CASCADE; CREATE SCHEMA public" > /dev/null 2>&1
  "$tervok" init "$uri" > /dev/null 2>&1
  for table in TNM CPR CMP SETTINGS CONCEPT_SETTINGS MSP BALANCES LIB; do
    # Tab-separated text, NULL as \N: PostgreSQL's COPY text format (the
    # generated texts hold no tab, newline or backslash).
    sqlite3 -batch -noheader -separator $'\t' -nullvalue '\N' "$source_db" \
      "SELECT * FROM $table" | psql "$uri" -qXc "\\copy $table FROM STDIN" > /dev/null
  done
  psql "$uri" -qXc "ANALYZE" > /dev/null
  "$tervok" run --db "$uri" --period "$period" --format csv --threads "$threads" \
    --on-stop continue --save > /dev/null 2> "$work/save.err"
  before=$(pg_log_bytes)
  close_s=$(timed "$work/close.err" "$tervok" close --db "$uri" --period "$period")
  report "$label PostgreSQL, log tables" "$before" "$(pg_log_bytes)" "$(fields_of "$work/close.err")"
  reopen_s=$(timed "$work/reopen.err" "$tervok" reopen --db "$uri" --period "$period")
  echo "$label PostgreSQL: close ${close_s} s, reopen ${reopen_s} s"
}
pg_log_bytes() {
  psql "$uri" -qXAtc "SELECT COALESCE(SUM(pg_total_relation_size(c.oid)), 0) FROM pg_class c
    WHERE c.relkind = 'r' AND c.relname LIKE 'close%' AND c.relname <> 'closed_periods'"
}

if [ "$with_pg" != 0 ] && [ -x /usr/lib/postgresql/15/bin/initdb ]; then
  pg_dir=$(mktemp -d /tmp/tervok-close-log-pg.XXXXXX)
  uri=$("$top/runner/testing/pg_server.sh" start "$pg_dir")
  pg_close "$bin/tervok" "this runner,"
  if [ -n "${OLD_TERVOK:-}" ]; then pg_close "$OLD_TERVOK" "OLD_TERVOK,"; fi
fi
