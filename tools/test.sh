#!/usr/bin/env bash
# Builds the project and runs every test: the unit tests, the plug-in's
# binary-interface checks and the runner's end-to-end tests on SQLite and
# on a throwaway PostgreSQL server (started here, stopped on exit).
# Installs missing Debian packages first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
tools/install-packages.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C build -j "$jobs"

pg_dir=""
cleanup() {
  if [ -n "$pg_dir" ]; then runner/testing/pg_server.sh stop "$pg_dir" > /dev/null 2>&1 || true; rm -rf "$pg_dir"; fi
}
trap cleanup EXIT
if [ -x runner/testing/pg_server.sh ]; then
  pg_dir=$(mktemp -d /tmp/tervok-pg.XXXXXX)
  TERVOK_TEST_PG_URI=$(runner/testing/pg_server.sh start "$pg_dir")
  export TERVOK_TEST_PG_URI
fi

ctest --test-dir build --output-on-failure -j "$jobs"
