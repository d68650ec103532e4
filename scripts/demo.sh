#!/usr/bin/env bash
# Installs what is missing, builds the calvane tool and runs its demo: a
# simulated ultrasound frame filtered with the default settings.
#   BUILD_DIR  build folder (default: build)
#   OUT_DIR    where the images go (default: out)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
out=${OUT_DIR:-out}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target calvane_cli >/dev/null
"$build/tools/calvane/calvane" demo "$out"
echo
echo "Images in $(cd "$out" && pwd)/:"
echo "  phantom.png   the simulated frame"
echo "  filtered.png  the same frame after spfilter2"
echo "  compare.png   both side by side"
