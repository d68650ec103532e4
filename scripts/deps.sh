#!/usr/bin/env bash
# Installs the Debian packages the project needs; packages already present
# are skipped, so a second run costs a second.
#   deps.sh tool   what building the calvane tool and running its demo needs
#   deps.sh all    that, plus everything the full build and the tests need
#                  (the default)
#   deps.sh bench  that, plus OpenCV for the comparison benchmark
#                  (scripts/bench_bilateral.sh; CI does not need it)
# A package goes in the first list whose work needs it: the tool's list
# stays small, because scripts/demo.sh installs only that one.
set -euo pipefail

set_name=${1:-all}

# The tool and the libraries it links: compiler, CMake,
# and the image formats it reads and writes.
tool_pkgs=(
  build-essential cmake pkg-config
  libpng-dev libtiff-dev libdcmtk-dev libopenjp2-7-dev libcli11-dev
)

# Everything else the full build and the test suite use: test and benchmark
# frameworks, the OpenCL back-end on PoCL, the CUDA kernels' CPU execution
# layer, reference computations, processor emulation and the Windows build
# of the registry tool under Wine.
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev clang-format
  python3 python3-numpy python3-pywt python3-venv python3-dev dcmtk
  qemu-user
  ocl-icd-opencl-dev opencl-headers pocl-opencl-icd
  libboost-context-dev
  wine wine64 g++-mingw-w64-x86-64-win32
)

case $set_name in
  tool) pkgs=("${tool_pkgs[@]}") ;;
  all) pkgs=("${tool_pkgs[@]}" "${test_pkgs[@]}") ;;
  bench) pkgs=("${tool_pkgs[@]}" "${test_pkgs[@]}" libopencv-dev) ;;
  *) echo "usage: deps.sh [tool|all|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
