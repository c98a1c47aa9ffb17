#!/usr/bin/env bash
# Makes the man page of the runner: help2man reads `tervok --help`, and
# command_doc writes the COMMANDS section from the command table, each
# command's --help in a subsection of its own.
# Usage: man_page.sh TERVOK COMMAND_DOC VERSION OUT
set -euo pipefail
exe=$1 command_doc=$2 version=$3 out=$4
extra=$(mktemp)
commands=$(mktemp)
trap 'rm -f "$extra" "$commands"' EXIT
"$command_doc" man "$commands"
{
  cat "$commands"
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
# The top --help's list of subcommands and its footer are left out:
# COMMANDS holds each command once, EXIT STATUS and ENVIRONMENT the footer.
sed -i -e "s|$folder/libtervok.so|libtervok.so (beside tervok, or in the lib folder of its prefix)|g" \
  -e "s|$folder/tervok|tervok|g" -e '/^\.SS "Subcommands:"$/,/^\.SH /{/^\.SH /!d}' "$out"
