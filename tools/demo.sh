#!/usr/bin/env bash
# A newcomer's first run: installs what is missing, builds, creates the demo
# payroll database demo.db from the CSV files of tools/demo-data and runs the
# payroll of its period 2027-02-2.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
tools/install-packages.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C build tervok_runner tervok
rm -f demo.db
build/bin/tervok init demo.db
build/bin/tervok import --db demo.db --folder tools/demo-data
build/bin/tervok run --db demo.db --period 2027-02-2 "$@"
