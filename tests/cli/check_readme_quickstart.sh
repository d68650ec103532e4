#!/usr/bin/env bash
# Runs the README's quick-start commands exactly as written, with `calvane`
# on PATH and the files they name made first (a frame, a DICOM object, a
# two-frame cine as DICOM and TIFF, folders of exports); then checks that
# every output they promise is there.
# check_readme_quickstart.sh CALVANE README
set -euo pipefail
tool=$1 readme=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$tool" "$work/bin/calvane"
export PATH="$work/bin:$PATH"
cd "$work"

# The fixtures, made by the tool itself from its phantom.
header=$'P5\n160 120\n255\n'   # what the tool writes before each PGM frame
calvane demo d --size 160x120 --runs 1 >/dev/null
cp d/phantom.png scan.png
calvane filter d/phantom.png a.pgm
calvane filter d/filtered.png b.pgm
cat a.pgm b.pgm > loop.pgm          # two P5 images back to back: a cine
calvane filter scan.png exam.dcm
calvane filter loop.pgm loop.dcm
calvane filter loop.pgm loop.tif
mkdir exports more
cp scan.png exports/
cp exam.dcm more/second.dcm

awk '
  /^## / { section = ($0 ~ /^## Quick start/) }
  section && /^```sh$/ && !done { inblock = 1; next }
  inblock && /^```$/ { inblock = 0; done = 1; next }
  inblock { print }
' "$readme" > quickstart.sh
[ -s quickstart.sh ] || { echo "FAIL: no shell block in the README's quick start"; exit 1; }
echo "== the README's quick start"
sed 's/^/    /' quickstart.sh
bash -eu quickstart.sh

for f in scan-filtered.png exam-filtered.dcm loop-filtered.dcm loop-filtered.tif \
         filtered/scan.png filtered/second.dcm out.png before-after.png; do
  [ -s "$f" ] || { echo "FAIL: the quick start did not write $f"; exit 1; }
done
# The cines kept both frames: as PGM, two 160x120 P5 images back to back.
frame_bytes=$((160 * 120 + ${#header}))
for f in loop-filtered.dcm loop-filtered.tif; do
  calvane filter "$f" "$f.pgm"
  size=$(stat -c %s "$f.pgm")
  [ "$size" = $((2 * frame_bytes)) ] || { echo "FAIL: $f as PGM is $size bytes, two frames are $((2 * frame_bytes))"; exit 1; }
  [ "$(head -c ${#header} "$f.pgm")" = "$(printf '%s' "$header")" ] || { echo "FAIL: $f as PGM is not 160x120"; exit 1; }
done
echo "quick start: every command ran and wrote its output"
