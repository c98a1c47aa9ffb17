#!/usr/bin/env bash
# Builds the demo's tree afresh as tools/demo.sh does (tools/build-demo-tree.sh,
# with nothing on standard output), installs it with `cmake --install` into
# a scratch prefix and runs the demo's payroll with the installed tervok,
# which finds its plug-in in the prefix. The man page is installed when
# help2man is, and left out otherwise.
# Usage: demo_install_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tervok-demo-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "demo_install_test: $*" >&2; exit 1; }

TERVOK_BUILD_JOBS=${TERVOK_BUILD_JOBS:-2} \
  "$source_dir/tools/build-demo-tree.sh" "$scratch/build-demo" > "$scratch/build.out" 2> "$scratch/build.err" ||
  { cat "$scratch/build.err" >&2; fail "the demo's tree did not build"; }
[ ! -s "$scratch/build.out" ] || fail "the demo's build wrote on standard output: $(head -3 "$scratch/build.out")"

cmake --install "$scratch/build-demo" --prefix "$scratch/usr" > /dev/null ||
  fail "cmake --install of the demo's tree failed"
man_page=$scratch/usr/share/man/man1/tervok.1
if command -v help2man > /dev/null; then
  [ -s "$man_page" ] || fail "help2man is installed but the man page is not"
else
  [ ! -e "$man_page" ] || fail "a man page installed without help2man"
fi

[ -s "$scratch/usr/share/bash-completion/completions/tervok" ] ||
  fail "the bash completion is not installed"

# The demo's payroll, as tools/demo.sh runs it, from the installed copy
# only: the source and build trees are out of its reach by name.
tervok=$scratch/usr/bin/tervok
cd "$scratch"
"$tervok" init demo.db 2> /dev/null
"$tervok" import --db demo.db --folder "$source_dir/tools/demo-data" 2> /dev/null
rm -rf "$scratch/build-demo"
"$tervok" run --db demo.db --period 2027-02-2 --format csv --threads 1 > payroll.csv 2> /dev/null ||
  fail "the installed tervok did not run the demo's payroll"
grep -q '^E001,P-1001,INTP,8\.00$' payroll.csv || fail "the installed tervok's payroll lacks E001's loan: $(cat payroll.csv)"
echo "demo tree: built with nothing on standard output, installed, run from $scratch/usr"
