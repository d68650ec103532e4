#!/usr/bin/env bash
# Builds everything (warnings are errors) and runs the whole test suite.
#   BUILD_DIR   build folder (default: build)
#   EXTRA_CMAKE further configure options
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh all
build=${BUILD_DIR:-build}
jobs=$(nproc)
# Tests and benchmarks on explicitly: the folder may have been configured
# without them by scripts/demo.sh. EXTRA_CMAKE comes last and may override.
cmake -S . -B "$build" -DCALVANE_WERROR=ON -DCALVANE_BUILD_TESTS=ON -DCALVANE_BUILD_BENCH=ON \
  ${EXTRA_CMAKE:-} >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
# The Python package (its own venv; PYTHON_TESTS=0 skips it).
if [ "${PYTHON_TESTS:-1}" != 0 ]; then
  BUILD_DIR="$build" bash scripts/test_python.sh
fi
