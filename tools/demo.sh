#!/usr/bin/env bash
# A newcomer's first run: installs only what the demo needs (no PostgreSQL
# server, test frameworks, benchmark library or clang: the list
# tools/debian-packages-demo), builds the runner and plug-in without the
# tests in build-demo/, creates the demo payroll database demo.db from the
# CSV files of tools/demo-data and runs the payroll of its period 2027-02-2.
# Arguments go to `tervok run`. Standard output holds only the payroll: the
# packages' check, the build's progress and what init and import say go to
# standard error. `cmake --install build-demo --prefix DIR` installs the
# tree it built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
tools/install-packages.sh tools/debian-packages-demo >&2
if [ ! -x build-demo/bin/tervok ]; then
  echo "demo.sh: the first build takes about 4.5 CPU-minutes: 2 to 3 minutes on 2 cores" >&2
fi
started=$SECONDS
tools/build-demo-tree.sh build-demo
echo "demo.sh: built in $((SECONDS - started)) s" >&2
rm -f demo.db
build-demo/bin/tervok init demo.db >&2
build-demo/bin/tervok import --db demo.db --folder tools/demo-data >&2
build-demo/bin/tervok run --db demo.db --period 2027-02-2 "$@"
