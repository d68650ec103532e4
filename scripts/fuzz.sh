#!/usr/bin/env bash
# Longer fuzzing of every export (the CI runs a few seconds of it).
#   scripts/fuzz.sh [SECONDS] [SEED]
# Builds fuzz_exports with the address and undefined-behaviour sanitizers in
# build-fuzz/ (BUILD_DIR to change; SANITIZE=OFF for a plain build, which
# reaches more calls per second), then runs rounds of SECONDS (default 600)
# with consecutive seeds from SEED (default: from the clock) until a round
# finds something or ROUNDS (default 1) have run. Every round prints its seed;
# `fuzz_exports --seed N` repeats it exactly. QEMU_CPUS="Nehalem SandyBridge"
# (needs SANITIZE=OFF) also runs the CPU exports under qemu-x86_64 on those
# processors for SECONDS each, so that the SSE and AVX code paths are fuzzed
# too.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
seed=${2:-$(date +%s)}
rounds=${ROUNDS:-1}
build=${BUILD_DIR:-build-fuzz}
if [[ -n "${QEMU_CPUS:-}" && "${SANITIZE:-ON}" != OFF ]]; then
  echo "QEMU_CPUS needs SANITIZE=OFF (the sanitizers' shadow memory does not run under qemu-x86_64)" >&2
  exit 2
fi
cmake -S . -B "$build" -DCALVANE_WERROR=ON -DCALVANE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCALVANE_SANITIZE="${SANITIZE:-ON}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_exports
export OMP_WAIT_POLICY=passive
export LSAN_OPTIONS=suppressions=$PWD/tests/opencl/lsan.supp
for ((round = 0; round < rounds; ++round)); do
  s=$((seed + round))
  echo "== round $((round + 1)) of $rounds, seed $s, $seconds s"
  # Far more calls than the time allows: the time ends each export's share.
  if ! "$build/fuzz/fuzz_exports" --seed "$s" --calls 100000000 --seconds "$seconds"; then
    echo "findings with seed $s: rerun with $build/fuzz/fuzz_exports --seed $s --calls 100000000 --seconds $seconds"
    exit 1
  fi
  for cpu in ${QEMU_CPUS:-}; do
    echo "== round $((round + 1)) under qemu -cpu $cpu, seed $s, $seconds s"
    # (without the two features qemu's TCG cannot provide: it warns per thread)
    if ! qemu-x86_64 -cpu "$cpu,-x2apic,-tsc-deadline" "$build/fuzz/fuzz_exports" --cpu-only --seed "$s" --calls 100000000 \
        --seconds "$seconds"; then
      echo "findings under qemu -cpu $cpu with seed $s"
      exit 1
    fi
  done
done
