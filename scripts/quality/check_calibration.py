"""The settings estimate carries the numbers calibrate.py found.

    check_calibration.py ESTIMATE_PROBE

Compares `estimate_probe --constants` (core/estimate.hpp) with
calibration.json beside this script; exits 1 on any difference.
"""
import json
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calibration.json")) as f:
    c = json.load(f)["constants"]
got = json.loads(subprocess.run([sys.argv[1], "--constants"], check=True, capture_output=True, text=True).stdout)
want = {
    "SIGMA_PER_SD": c["SIGMA_PER_SD"],
    "FINE_RATIO": c["FINE_RATIO"],
    "FINE": [c["FINE"][0], c["FINE_GRADTH_PER_GRAD"], c["FINE"][1], c["FINE"][2]],
    "COARSE": [c["COARSE"][0], c["COARSE_GRADTH_PER_GRAD"], c["COARSE"][1], c["COARSE"][2]],
}


def numbers(v):
    return [float(x) for x in v] if isinstance(v, list) else [float(v)]


bad = [k for k in want if numbers(want[k]) != numbers(got[k])]
for k in bad:
    print(f"{k}: core/estimate.hpp has {got[k]}, calibration.json {want[k]}")
sys.exit(1 if bad else 0)
