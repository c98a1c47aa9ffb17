#!/bin/sh
# Compares `explain`'s text output of two runner executables on a demo
# database, for every period and every loan, with the elapsed-days interest
# setting off and on. Usage: tools/compare_explain.sh NEW_TERVOK OLD_TERVOK
# Exit status 0 when every output is byte-identical.
set -eu
new=$1 old=$2
dir=$(mktemp -d /tmp/compare_explain.XXXXXX)
trap 'rm -rf "$dir"' EXIT
"$new" init --demo "$dir/demo.db" >/dev/null
status=0
# compare DB_NEW DB_OLD LABEL: explain of every loan of every period.
compare() {
  for period in $(sqlite3 "$1" "SELECT CODIGO FROM CPR ORDER BY CODIGO"); do
    for args in "--all" $(sqlite3 "$1" "SELECT '--loan=' || N_PRESTAMO FROM MSP"); do
      "$new" explain --db "$1" --period "$period" $args >"$dir/new" 2>&1 || true
      "$old" explain --db "$2" --period "$period" $args >"$dir/old" 2>&1 || true
      if ! cmp -s "$dir/new" "$dir/old"; then
        echo "differs ($3): TpCalcInt=$mode period=$period $args"
        diff "$dir/old" "$dir/new" | head -20
        status=1
      fi
    done
  done
}
for mode in N D; do
  sqlite3 "$dir/demo.db" "UPDATE SETTINGS SET VALUE='$mode' WHERE NAME='MSP:TpCalcInt'"
  compare "$dir/demo.db" "$dir/demo.db" "computed"
  # Saved periods: the explanation each version stored, and one the old
  # version stored read by the new one.
  cp "$dir/demo.db" "$dir/saved-new.db"
  cp "$dir/demo.db" "$dir/saved-old.db"
  for period in $(sqlite3 "$dir/demo.db" "SELECT CODIGO FROM CPR ORDER BY CODIGO"); do
    "$new" run --db "$dir/saved-new.db" --period "$period" --save >/dev/null 2>&1 || true
    "$old" run --db "$dir/saved-old.db" --period "$period" --save >/dev/null 2>&1 || true
  done
  compare "$dir/saved-new.db" "$dir/saved-old.db" "stored"
  compare "$dir/saved-old.db" "$dir/saved-old.db" "stored by the old version"
done
exit $status
