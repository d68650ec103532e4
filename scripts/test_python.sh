#!/usr/bin/env bash
# The Python package's tests: a virtual environment of its own (Debian's
# Python refuses installs into the system), the package built from this tree,
# pytest. The C library and the tool of an existing build are the tests'
# references.
#   BUILD_DIR   the tree's build folder with cpu/libcalvane.so (default: build);
#               the venv and the extension's incremental build live in it
#   PYTHON      interpreter that makes the venv (default: python3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
venv="$build/python-venv"
lib="$build/cpu/libcalvane.so"
[ -f "$lib" ] || { echo "test_python.sh: $lib is missing: build the tree first (scripts/test.sh)" >&2; exit 1; }

# A second run reuses the venv, pip's download cache and the extension's
# build folder, so it costs seconds.
[ -x "$venv/bin/python" ] || "${PYTHON:-python3}" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "nanobind>=2.2" ninja \
  "numpy>=1.23" "pytest>=7" "dask[distributed]>=2023.1"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  --config-settings=build-dir="$build/python" \
  --config-settings=cmake.define.CALVANE_WERROR=ON .

# pytest's status is this script's: a failure, or no test run at all (5),
# fails the caller.
CALVANE_LIBRARY="$PWD/$lib" CALVANE_TOOL="$PWD/$build/tools/calvane/calvane" "$venv/bin/python" -m pytest -p no:cacheprovider -q python/tests
