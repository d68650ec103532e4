#!/usr/bin/env bash
# Installs what the calvane tool needs (and nothing the tests need), builds
# the tool and runs its demo: a simulated ultrasound frame filtered with the
# default settings.
#   BUILD_DIR  build folder (default: build)
#   OUT_DIR    where the images go (default: out)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh tool
build=${BUILD_DIR:-build}
out=${OUT_DIR:-out}
# A new build folder is configured without the tests and benchmarks, whose
# frameworks are not installed for the demo; scripts/test.sh turns them on.
# An existing one keeps its configuration.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" >/dev/null
else
  cmake -S . -B "$build" -DCALVANE_BUILD_TESTS=OFF -DCALVANE_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target calvane_cli >/dev/null
"$build/tools/calvane/calvane" demo "$out"
echo
echo "Images in $(cd "$out" && pwd)/:"
echo "  phantom.png   the simulated frame"
echo "  filtered.png  the same frame after spfilter2"
echo "  compare.png   both side by side"
echo "The tool: $build/tools/calvane/calvane (calvane help lists its commands)"
