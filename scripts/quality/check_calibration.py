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
    want = json.load(f)["constants"]
got = json.loads(subprocess.run([sys.argv[1], "--constants"], check=True, capture_output=True, text=True).stdout)
bad = sorted(k for k in set(want) | set(got) if float(want.get(k, "nan")) != float(got.get(k, "nan")))
for k in bad:
    print(f"{k}: core/estimate.hpp has {got.get(k)}, calibration.json {want.get(k)}")
sys.exit(1 if bad else 0)
