#!/usr/bin/env bash
# spfilter2 against OpenCV's bilateralFilter (d 9, sigma 75/75) on the same
# 640x480 speckle frame, both on every processor, in one benchmark run
# (bench/bench_bilateral.cpp); prints the medians and their ratio. Installs
# OpenCV (Debian's libopencv-dev) when it is missing: only this benchmark
# needs it.
#   BUILD_DIR  build folder (default: build)
#   REPS       repetitions of each benchmark (default: 15)
#   RUNS       how many times to run the whole comparison (default: 3)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh bench
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_bilateral >/dev/null
for run in $(seq "${RUNS:-3}"); do
  echo "== run $run, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  "$build/bench/bench_bilateral" --benchmark_repetitions="${REPS:-15}" \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '_median|faster'
done
