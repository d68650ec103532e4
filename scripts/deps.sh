#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with; packages
# already present are skipped, so a second run costs a second.
set -euo pipefail

pkgs=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libtiff-dev libdcmtk-dev dcmtk libcli11-dev
  python3 python3-numpy python3-pywt
  qemu-user
  ocl-icd-opencl-dev opencl-headers pocl-opencl-icd
  libboost-context-dev
  wine wine64 g++-mingw-w64-x86-64-win32
)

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
