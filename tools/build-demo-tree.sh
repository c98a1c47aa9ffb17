#!/usr/bin/env bash
# Configures and builds the demo's tree in BUILD_DIR (default build-demo):
# the runner and the plug-in without the tests, and the man page where
# help2man is installed, which is all that `cmake --install BUILD_DIR`
# installs. Every line of the build's progress goes to standard error, so
# that a caller's standard output holds only its own. TERVOK_BUILD_JOBS, when
# set, is the most compile jobs at once (ninja's own choice otherwise).
# Usage: tools/build-demo-tree.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-demo}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERVOK_TESTS=OFF >&2
ninja -C "$build" ${TERVOK_BUILD_JOBS:+-j "$TERVOK_BUILD_JOBS"} tervok_installed >&2
