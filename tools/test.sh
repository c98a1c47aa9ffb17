#!/usr/bin/env bash
# Builds the project and runs every test: the unit tests, the plug-in's
# binary-interface checks and the runner's end-to-end tests on SQLite and
# on a throwaway PostgreSQL server (started here, stopped on exit).
# Then the hardening runs, each in its own build folder:
#   build-asan  every test again under AddressSanitizer and
#               UndefinedBehaviorSanitizer
#   build-tsan  the threaded tests under ThreadSanitizer
#   build-fuzz  the loan run's fuzz target (clang's libFuzzer), for
#               TERVOK_FUZZ_SECONDS (default 60) from its committed corpus,
#               then the CSV import reader's for a third of that time
#               from the demo's CSV files
# Any failing test, sanitizer report or fuzzing crash fails the run.
# Installs missing Debian packages first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
tools/install-packages.sh
jobs=$(nproc)
fuzz_seconds=${TERVOK_FUZZ_SECONDS:-60}

stage_start=$SECONDS
stage_done() {
  echo "test.sh: $1: $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C build -j "$jobs"
stage_done "build"

pg_dir=""
fuzz_dir=""
cleanup() {
  if [ -n "$pg_dir" ]; then runner/testing/pg_server.sh stop "$pg_dir" > /dev/null 2>&1 || true; rm -rf "$pg_dir"; fi
  if [ -n "$fuzz_dir" ]; then rm -rf "$fuzz_dir"; fi
}
trap cleanup EXIT
if [ -x runner/testing/pg_server.sh ]; then
  pg_dir=$(mktemp -d /tmp/tervok-pg.XXXXXX)
  TERVOK_TEST_PG_URI=$(runner/testing/pg_server.sh start "$pg_dir")
  export TERVOK_TEST_PG_URI
fi

ctest --test-dir build --output-on-failure -j "$jobs"
stage_done "tests"

# ---- Sanitizers ----
#
# The first report ends the process (the builds also compile with
# -fno-sanitize-recover=all), and the abort fails the test that ran it,
# also inside a runner that an end-to-end test started.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1
# This toolchain's sanitizer runtimes cannot always place their shadow
# memory when addresses are randomised with high entropy (recent kernels):
# sanitized programs run with randomisation off where the system allows it.
no_aslr=()
if setarch "$(uname -m)" -R true 2> /dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi

# The sanitized builds compile at -O1 with line tables only: half the
# compiler's time of an optimised build with full debug information, with
# reports that still name the function, file and line.
sanitized_build=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" "-DCMAKE_C_FLAGS=-O1 -g1")

# Every executable and shared library of a build but the benchmarks: the
# tests and what they run.
test_targets() {
  ninja -C "$1" -t targets all |
    sed -n 's/^\([^:]*\): C[A-Z]*_\(EXECUTABLE\|SHARED_LIBRARY\)_LINKER.*/\1/p' |
    grep -v -e '^/' -e 'bench' -e '\.cmake$' | sort -u
}

# (GCC's "undefined" leaves out reals too large for the integer they are
# turned into, which is undefined behaviour as well: added by name.)
cmake -S . -B build-asan -G Ninja "${sanitized_build[@]}" \
  -DTERVOK_SANITIZE=address,undefined,float-cast-overflow > /dev/null
# shellcheck disable=SC2046
ninja -C build-asan -j "$jobs" $(test_targets build-asan)
stage_done "build-asan"
"${no_aslr[@]}" ctest --test-dir build-asan --output-on-failure -j "$jobs"
stage_done "tests under AddressSanitizer and UndefinedBehaviorSanitizer"

# The threaded tests: postings of runs on many threads at once (run_test,
# all of it: it is quick), whole payrolls on 1 and 8 threads
# (runner_e2e_test's threads tests), the run order read and sorted on
# several threads (run_order_sort_test, loan_ranges_test), the ranges handed
# out while their scan goes on (batch_pipeline_test) and the runs on
# PostgreSQL, all on several threads (postgres_e2e_test). Test programs
# that this tree does not have are left out.
cmake -S . -B build-tsan -G Ninja "${sanitized_build[@]}" \
  -DTERVOK_SANITIZE=thread > /dev/null
# Builds test program $1 and runs it with the arguments that follow; does
# nothing when this tree has no such program.
tsan_run() {
  # (grep reads the whole list: with -q, ninja could die of SIGPIPE)
  ninja -C build-tsan -t targets all | grep "^$1:" > /dev/null || return 0
  ninja -C build-tsan -j "$jobs" "$1"
  "${no_aslr[@]}" "build-tsan/bin/$1" --gtest_brief=1 "${@:2}"
}
tsan_run run_test
tsan_run runner_e2e_test --gtest_filter='*Thread*'
# The run order of loans read in slices, sorted and merged on several
# threads.
tsan_run run_order_sort_test
tsan_run loan_ranges_test
tsan_run batch_pipeline_test
tsan_run postgres_e2e_test
# Long writes whose write-back is asked for on the write-back VFS's thread.
tsan_run sqlite_database_test --gtest_filter='*LongWrites*'
# A log's gathered writes while another connection reads on another thread,
# and after another writer's commit.
tsan_run write_back_vfs_test --gtest_filter='*AnotherConnection*:*AnotherWriter*:*EverySynchronous*'
# Two closes of one period at once, each on its own connection; a close's
# saved loans read ahead on several threads; the check beside the writes.
tsan_run book_test --gtest_filter='*TwoCloses*:*NoOtherWriter*:*WhateverTheBatch*:*Beside*'
# Whole closes on several threads: the saved loans' checks waiting for the
# period's check as it runs.
tsan_run close_command_test --gtest_filter='*ManyLoans*:*AChangedLoanInAnyBatch*:*WithoutTheRunOrderIndex*'
stage_done "threaded tests under ThreadSanitizer"

# ---- Fuzzing ----
#
# From a copy of the committed corpus, so that the run leaves the tree as
# it was; a crash leaves its input in build-fuzz/crashes/ and fails the run.
if [ "$fuzz_seconds" -gt 0 ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTERVOK_SANITIZE=fuzzer-no-link,address,undefined -DTERVOK_TESTS=OFF > /dev/null
  ninja -C build-fuzz -j "$jobs" loan_run_fuzz csv_import_fuzz
  stage_done "build-fuzz"
  fuzz_dir=$(mktemp -d /tmp/tervok-fuzz.XXXXXX)
  mkdir -p "$fuzz_dir/corpus" build-fuzz/crashes
  cp fuzz/corpus/* "$fuzz_dir/corpus/"
  (cd "$fuzz_dir" && "${no_aslr[@]}" "$top/build-fuzz/bin/loan_run_fuzz" \
    -max_total_time="$fuzz_seconds" -jobs=1 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$top/build-fuzz/crashes/" corpus)
  # The import's CSV reader, from the demo's CSV files, for a third of the time.
  mkdir -p "$fuzz_dir/csv-corpus"
  cp tools/demo-data/*.csv "$fuzz_dir/csv-corpus/"
  (cd "$fuzz_dir" && "${no_aslr[@]}" "$top/build-fuzz/bin/csv_import_fuzz" \
    -max_total_time="$(( (fuzz_seconds + 2) / 3 ))" -jobs=1 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$top/build-fuzz/crashes/" csv-corpus)
  stage_done "fuzzing"
fi
echo "test.sh: everything passed in $SECONDS s"
