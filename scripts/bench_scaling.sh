#!/usr/bin/env bash
# The scaling table of the README: spfilter2 (4 levels, 16 taps, edge map
# on, the dispatched code path) on frames from 256x256 to 3000x3000 with
# teams of 1, 2, 4 and 8 threads, median of REPS repetitions each, and how
# the time grows with the pixel count (the slope of log time over log
# pixels between the smallest and the largest frame, per team size).
#   scripts/bench_scaling.sh            print the table
#   scripts/bench_scaling.sh --readme   also put it into README.md
#   BUILD_DIR  build folder (default: build)
#   REPS       repetitions of each measurement (default: 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bench=$build/bench/bench_scaling
if [ ! -x "$bench" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target bench_scaling
fi
json=$(mktemp)
trap 'rm -f "$json"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
"$bench" --benchmark_repetitions="${REPS:-5}" --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$json"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$json" "${1:-}" "$load_before" "$load_after" <<'PY'
import json, math, os, re, sys
data = json.load(open(sys.argv[1]))
ms = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    m = re.search(r"w:(\d+)/h:(\d+)/threads:(\d+)", b["name"])
    w, h, t = map(int, m.groups())
    ms[(w, h, t)] = b["real_time"]  # milliseconds (the benchmark's unit)
sizes = sorted({(w, h) for w, h, _ in ms}, key=lambda s: s[0] * s[1])
teams = sorted({t for _, _, t in ms})
ctx = data["context"]
lines = []
lines.append("| frame | pixels | " + " | ".join(f"{t} thread{'s' if t > 1 else ''} (ms)" for t in teams)
             + f" | speed-up {teams[-1]} vs 1 | ns/pixel, 1 thread |")
lines.append("|---|---:|" + "---:|" * len(teams) + "---:|---:|")
for w, h in sizes:
    row = [f"{w}×{h}", f"{w * h / 1e6:.2f} M"]
    row += [f"{ms[(w, h, t)]:.2f}" for t in teams]
    row.append(f"{ms[(w, h, teams[0])] / ms[(w, h, teams[-1])]:.1f}×")
    row.append(f"{ms[(w, h, teams[0])] * 1e6 / (w * h):.1f}")
    lines.append("| " + " | ".join(row) + " |")
(w0, h0), (w1, h1) = sizes[0], sizes[-1]
slopes = []
for t in teams:
    s = math.log(ms[(w1, h1, t)] / ms[(w0, h0, t)]) / math.log((w1 * h1) / (w0 * h0))
    slopes.append(f"{s:.2f} ({t})")
lines.append("")
lines.append(f"Time ∝ pixels^k from {w0}×{h0} to {w1}×{h1}, k per team size: " + ", ".join(slopes) + ".")
lines.append(f"Median of {data['benchmarks'][0].get('repetitions', '?')} repetitions; "
             f"{ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz; "
             f"load average {sys.argv[3]} before, {sys.argv[4]} after.")
table = "\n".join(lines)
print(table)
if sys.argv[2] == "--readme":
    readme = open("README.md").read()
    begin, end = "<!-- scaling table: scripts/bench_scaling.sh --readme -->", "<!-- end of scaling table -->"
    if begin not in readme or end not in readme:
        sys.exit("README.md has no scaling-table markers")
    a = readme.index(begin) + len(begin)
    b = readme.index(end)
    open("README.md", "w").write(readme[:a] + "\n" + table + "\n" + readme[b:])
    print("README.md updated")
PY
