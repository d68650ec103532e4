#!/usr/bin/env bash
# Formats every C, C++, CUDA and OpenCL source of the tree with the root .clang-format.
# --check only reports files that differ (exit 1), for use before committing.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp' '*.cu' '*.cuh' '*.cl')
if [ "${1:-}" = "--check" ]; then
    clang-format --dry-run --Werror "${files[@]}"
else
    clang-format -i "${files[@]}"
fi
