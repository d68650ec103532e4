#!/usr/bin/env bash
# spfilter2imcl next to spfilter2 (bench/bench_opencl.cpp), first on every
# processor of the machine, then confined to two of them as on a two-core
# machine. PoCL sizes its thread pool from the processors that are online,
# not from the process's affinity mask, so the confined run also gives PoCL
# the two threads it would start on a two-core machine.
#   BUILD_DIR  build folder (default: build)
#   REPS       repetitions of each benchmark (default: 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bench=$build/bench/bench_opencl
if [ ! -x "$bench" ]; then
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target bench_opencl
fi
# The library prints the platform count on standard output at every call.
# The first calls are measured once in a fresh process; the steady state is
# the median of REPS repetitions.
run() {
  "$@" "$bench" --benchmark_filter=first 2>/dev/null | grep -E '^opencl/first'
  "$@" "$bench" --benchmark_filter='^(opencl|cpu)/[0-9]' --benchmark_repetitions="${REPS:-5}" \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '_median'
}

echo "== all $(nproc) processors, PoCL's default thread count =="
run env
if [ "$(nproc)" -gt 2 ]; then
  echo "== two processors (taskset -c 0,1, POCL_MAX_PTHREAD_COUNT=2) =="
  run env POCL_MAX_PTHREAD_COUNT=2 taskset -c 0,1
fi
