#!/usr/bin/env bash
# Runs every command of two tervok executables on the same payrolls and
# compares what they print, byte for byte: standard output, standard error
# less the run's timing, and the exit status.
#
#   tools/compare_outputs.sh REFERENCE_TERVOK [NEW_TERVOK]
#
# REFERENCE_TERVOK is the executable to compare with (its libtervok.so
# beside it); NEW_TERVOK defaults to build/bin/tervok. The payrolls: the
# demo payroll (`init --demo`) on each of its periods, and generated
# payrolls of COMPARE_LOANS loans (default 10000; bench_generate, built
# beside NEW_TERVOK) with each interest method, and with its rows out of
# run order and without the runner's indexes on MSP. Each runs at 1 and 8
# threads: run in every format, --loan, --shard, --trace (its file compared
# too), run --save then report in every format, explain as text (after the
# save, so the stored explanation is shown, and of one loan computed
# afresh). The JSON form of explain is not compared. Every command runs on its own copy of the database for each
# executable, so that saving with one never shows in the other.
#
# Prints one line per difference and a count; exits 0 when nothing differs,
# 1 when something does, 2 on wrong use.
set -uo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 REFERENCE_TERVOK [NEW_TERVOK]" >&2
  exit 2
fi
top=$(cd "$(dirname "$0")/.." && pwd)
ref=$(realpath "$1")
new=$(realpath "${2:-$top/build/bin/tervok}")
generate=$(dirname "$new")/bench_generate
loans=${COMPARE_LOANS:-10000}
for exe in "$ref" "$new" "$generate"; do
  [[ -x $exe ]] || { echo "$0: $exe is not an executable" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tervok-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ref" "$work/new"
cases=0
differences=0

# The summary line's timing ("; 0.12 s" at its end) differs from run to run,
# and the summary now also names the payroll's selection ("every loan" on
# the databases compared here), the count of check's warnings and, on a
# saving run, the rows saved: those parts are left out, as is the note that
# a run prints on a database without the run-order index.
untimed() {
  sed -E -e '/^tervok: note: table MSP has no index MSP_RUN_ORDER, /d' -e 's/; [0-9]+\.[0-9]+ s$//' -e 's/; ([0-9]+ warnings?( \(tervok check lists them\))?|warnings not counted \(tervok check lists them\))//' -e 's/; EMPLEADOS lists no employees: every loan selected//' \
    -e 's/; saved [0-9]+ rows in TAB_N//' "$1"
}

# as_before DB: makes DB a database of one payroll whose amounts stay the
# plug-in's reals (no employees; "TERVOK:Decimales" at "real"), which every
# version prints alike.
as_before() {
  sqlite3 "$1" "DELETE FROM EMPLEADOS;
    INSERT OR REPLACE INTO SETTINGS (NAME, VALUE) VALUES ('TERVOK:Decimales', 'real');"
}

# compare NAME DB_NAME ARGS...: runs `tervok ARGS...` with each executable
# in its own directory, where DB_NAME is that executable's copy of the
# database, and compares the two.
compare() {
  local name=$1 db=$2
  shift 2
  local side exe
  for side in ref new; do
    [[ $side == ref ]] && exe=$ref || exe=$new
    (cd "$work/$side" && "$exe" "$@" --db "$db" > "$name.out" 2> "$name.err" < /dev/null
     echo $? > "$name.status")
  done
  cases=$((cases + 1))
  local what
  # A due loan that saved no row now shows the explanation its save kept,
  # where the reference computed it afresh: the same facts under another
  # note, so on both sides either note reads the same.
  if [[ $name == *.explain.saved ]]; then
    for side in ref new; do
      sed -i -e 's/^Explanation: computed now from the current data; the period was saved with no rows for this loan\.$/Explanation: (saved or computed)./' \
        -e 's/^Explanation: saved on run --save; stored explanation\.$/Explanation: (saved or computed)./' \
        "$work/$side/$name.out"
    done
  fi
  for what in out status trace; do
    [[ -e $work/ref/$name.$what || -e $work/new/$name.$what ]] || continue
    if ! cmp -s "$work/ref/$name.$what" "$work/new/$name.$what"; then
      echo "DIFFERENT $what: $name: tervok $* --db $db"
      differences=$((differences + 1))
    fi
  done
  if ! cmp -s <(untimed "$work/ref/$name.err") <(untimed "$work/new/$name.err"); then
    echo "DIFFERENT err: $name: tervok $* --db $db"
    diff <(untimed "$work/ref/$name.err") <(untimed "$work/new/$name.err") | head -5
    differences=$((differences + 1))
  fi
}

# copy SOURCE NAME: puts a copy of database SOURCE in each side's directory.
copy() {
  cp "$1" "$work/ref/$2"
  cp "$1" "$work/new/$2"
}

# every_command TAG DB PERIOD LOAN: the commands on a database of each side.
every_command() {
  local tag=$1 db=$2 period=$3 loan=$4 threads format shard
  for threads in 1 8; do
    local t="$tag.t$threads" p=(--period "$period" --threads "$threads")
    for format in table csv json; do
      compare "$t.run.$format" "$db" run "${p[@]}" --format "$format"
    done
    compare "$t.loan" "$db" run "${p[@]}" --format csv --loan "$loan"
    compare "$t.trace" "$db" run "${p[@]}" --format csv --trace "$t.trace"
    for shard in 1/3 3/3; do
      compare "$t.shard${shard/\//of}" "$db" run "${p[@]}" --format csv --shard "$shard"
    done
  done
  # Saving changes the database: the saving commands run on fresh copies.
  copy "$work/$db" "saved-$db"
  compare "$tag.save" "saved-$db" run --period "$period" --threads 8 --format csv --save
  for format in table csv json; do
    compare "$tag.report.$format" "saved-$db" report --period "$period" --format "$format"
  done
  compare "$tag.explain.saved" "saved-$db" explain --period "$period" --all
  compare "$tag.explain.loan" "$db" explain --period "$period" --loan "$loan"
  copy "$work/$db" "shards-$db"
  for shard in 1/2 2/2; do
    compare "$tag.save.shard${shard/\//of}" "shards-$db" run --period "$period" --threads 8 \
      --format csv --save --shard "$shard"
  done
  compare "$tag.report.shards" "shards-$db" report --period "$period" --format csv
}

# The demo payroll, made by each executable's init.
for side in ref new; do
  [[ $side == ref ]] && exe=$ref || exe=$new
  (cd "$work/$side" && "$exe" init demo.db --demo > init.out 2> init.err; echo $? > init.status)
done
for what in out err status; do
  cmp -s "$work/ref/init.$what" "$work/new/init.$what" ||
    { echo "DIFFERENT $what: init demo.db --demo"; differences=$((differences + 1)); }
done
cp "$work/new/demo.db" "$work/demo.db"
as_before "$work/demo.db"
for period in 2027-01-1 2027-01-2 2027-02-1 2027-02-2 2027-02; do
  copy "$work/demo.db" "demo-$period.db"
  cp "$work/demo.db" "$work/demo-$period.db"
  every_command "demo.$period" "demo-$period.db" "$period" P-1001
done
# The demo with the elapsed-days method and the debug trace on: trace
# lines, stop prompts (gone past: standard input is no terminal) and the
# clipboard.
cp "$work/demo.db" "$work/demo-debug.db"
sqlite3 "$work/demo-debug.db" "UPDATE SETTINGS SET VALUE = 'D' WHERE NAME = 'MSP:TpCalcInt';
  UPDATE SETTINGS SET VALUE = 'S' WHERE NAME = 'MSPDEBUGINT';"
for period in 2027-01-1 2027-02; do
  copy "$work/demo-debug.db" "debug-$period.db"
  cp "$work/demo-debug.db" "$work/debug-$period.db"
  every_command "debug.$period" "debug-$period.db" "$period" P-1001
done

# Failures: an unknown period, an unknown loan.
compare demo.no-period demo-2027-02.db run --period 1999 --format csv
compare demo.no-loan demo-2027-02.db run --period 2027-02 --loan NOPE
compare demo.explain.no-loan demo-2027-02.db explain --period 2027-02 --loan NOPE
compare demo.report.unsaved demo-2027-02.db report --period 2027-01-1

# Generated payrolls.
for interest in N D; do
  "$generate" --loans "$loans" --seed 1 --interest "$interest" --out "$work/gen-$interest.db" \
    > /dev/null 2>&1 || { echo "$0: bench_generate failed" >&2; exit 2; }
  as_before "$work/gen-$interest.db"
  copy "$work/gen-$interest.db" "gen-$interest.db"
  every_command "gen$loans.$interest" "gen-$interest.db" 2027-02-2 L000000001
done
# The same rows inserted out of run order and without the runner's indexes
# on MSP, as another SQL client may load them.
"$generate" --loans "$loans" --seed 1 --order random --indexes none --out "$work/gen-random.db" \
  > /dev/null 2>&1 || { echo "$0: bench_generate failed" >&2; exit 2; }
as_before "$work/gen-random.db"
copy "$work/gen-random.db" "gen-random.db"
every_command "gen$loans.random" "gen-random.db" 2027-02-2 L000000001

failed=$(cat "$work"/new/*.status | grep -vcx 0)
echo "$cases commands compared ($failed exited non-zero), $differences differences"
[[ $differences -eq 0 ]]
