#!/usr/bin/env bash
# Makes the man page of the runner from its --help texts: help2man reads
# `tervok --help`, and a COMMANDS section holds each command's --help.
# Usage: man_page.sh TERVOK VERSION OUT
set -euo pipefail
exe=$1 version=$2 out=$3
extra=$(mktemp)
trap 'rm -f "$extra"' EXIT
# Lines that roff would read as requests (a leading '.' or "'") and
# backslashes are escaped.
roff_text() { sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }
{
  echo "[COMMANDS]"
  for command in $("$exe" --help | awk '/^Subcommands:/ { on = 1; next } on && NF { print $1 }'); do
    echo ".SS $command"
    echo ".nf"
    "$exe" "$command" --help | roff_text
    echo ".fi"
  done
  cat <<'TEXT'
[ENVIRONMENT]
.TP
.B TERVOK_BUSY_TIMEOUT_MS
How long a statement waits for a lock another connection holds (SQLite's
busy wait, PostgreSQL's lock_timeout), in milliseconds: 0 to 3600000,
10000 when unset.
.TP
.B TERVOK_DB
The database (a SQLite file or a postgresql:// URI) of a command whose
--db is left out.
.TP
.B TMPDIR
Where the rows of a long run wait beyond 32 MiB until they are printed
(/tmp when unset).
.TP
.B PGPASSWORD, PGPASSFILE
Where PostgreSQL's password comes from when the target gives none: better
than a password in the URI, which other users may see.
TEXT
} > "$extra"
help2man --no-info --version-string="$version" \
  --name="the payroll runner for loan deductions" --include="$extra" --output="$out" "$exe"
folder=$(dirname "$(readlink -f "$exe")")
# The plug-in's default is shown as the build tree's path, and each usage
# line names the executable by its path: name them as a user meets them.
sed -i -e "s|$folder/libtervok.so|libtervok.so (beside tervok, or in the lib folder of its prefix)|g" \
  -e "s|$folder/tervok|tervok|g" "$out"
