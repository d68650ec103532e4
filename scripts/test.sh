#!/usr/bin/env bash
# Builds everything (warnings are errors) and runs the whole test suite.
#   BUILD_DIR   build folder (default: build)
#   EXTRA_CMAKE further configure options
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build" -DCALVANE_WERROR=ON ${EXTRA_CMAKE:-} >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
# The Python package (its own venv; PYTHON_TESTS=0 skips it).
if [ "${PYTHON_TESTS:-1}" != 0 ]; then
  BUILD_DIR="$build" bash scripts/test_python.sh
fi
