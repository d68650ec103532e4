#!/usr/bin/env bash
# The quality report in one command: builds libcalvane, the tool and the
# estimate's probe if needed, makes a Python environment with numpy, SciPy,
# scikit-image, OpenCV and pydicom (whose test data holds the real scanner
# frames, with its JPEG 2000 decoder) from PyPI (once), and writes
# docs/quality.md and docs/quality_montage.png.
#
#   scripts/quality/run.sh             # the report
#   scripts/quality/run.sh calibrate   # search the estimate's constants again
#   scripts/quality/run.sh calibrate --explore   # look beyond the grid where it fails
#
#   CALVANE_BUILD  build folder (default: build)
#   QUALITY_VENV   the Python environment (default: build/quality-venv)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${CALVANE_BUILD:-$root/build}"
venv="${QUALITY_VENV:-$build/quality-venv}"
export CALVANE_BUILD="$build"

if [ ! -x "$build/tests/core/estimate_probe" ] || [ ! -e "$build/cpu/libcalvane.so" ] ||
   [ ! -x "$build/tools/calvane/calvane" ]; then
  cmake -S "$root" -B "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target calvane estimate_probe calvane_cli
fi
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
  "$venv/bin/pip" install -q --upgrade pip
  "$venv/bin/pip" install -q numpy scipy scikit-image opencv-python-headless
fi
if ! "$venv/bin/python" -c "import pydicom, pylibjpeg, openjpeg" 2>/dev/null; then
  "$venv/bin/pip" install -q pydicom pylibjpeg pylibjpeg-openjpeg
fi
# One thread per filter call: the script runs members side by side.
export OMP_NUM_THREADS=1
case "${1:-report}" in
  calibrate) exec "$venv/bin/python" -W ignore "$root/scripts/quality/calibrate.py" "${@:2}" ;;
  report) exec "$venv/bin/python" -W ignore "$root/scripts/quality/report.py" ;;
  *) echo "usage: $0 [report|calibrate [--explore]]" >&2; exit 2 ;;
esac
