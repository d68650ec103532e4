"""Calibrates the settings estimate's mapping on the phantom family.

The estimate measures a frame (core/estimate.cpp: the speckle spread `sd`,
the finest detail band's spread `fine`, the edge map's gradient level
`grad`) and maps the measurements to settings:

    sigma    = SIGMA_PER_SD * sd
    fine speckle (fine / sd >= FINE_RATIO):
        gradth = round(FINE_GRADTH_PER_GRAD * grad); levels, edge, coeffexp = FINE
    coarser speckle:
        gradth = round(COARSE_GRADTH_PER_GRAD * grad); levels, edge, coeffexp = COARSE

This script searches those constants: for every candidate it filters every
member of the family with the settings the mapping gives for that member's
measurements, and scores SSIM against the truth and the blur of the lesion
edges. Its gradient threshold must stay at or above GRADTH_FLOOR x grad:
below it the edge map marks most of the speckle as edges, keeps it and
sharpens it into streaks, which is how lower thresholds keep the edges of
faint lesions in the score while the picture goes to ruin. Among the
candidates it takes the best

    mean SSIM - BLUR_COST x mean edge blur (px) of the strong lesions

(the -12 dB lesion and the cyst; blur below zero counts as zero), then the
smallest sigma whose score is within SIGMA_KNEE of that, all else equal:
past the knee the phantoms, whose truth is piecewise constant, reward
erasing every texture, which real tissue does not. No candidate keeps every
lesion edge within 2 px (the +-6 dB lesions' contrast is near the speckle's,
and every setting that removes speckle blurs them); the report says how far
the chosen one is from that.
The result is written to calibration.json beside this script;
core/estimate.cpp carries the same numbers (a test checks).

    scripts/quality/run.sh calibrate
"""
import itertools
import json
import math
import multiprocessing as mp
import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calvane_lib  # noqa: E402
import common  # noqa: E402
import metrics  # noqa: E402
import phantoms  # noqa: E402

MAX_BLUR = 2.0  # px: what the report holds the strong lesions' edges to
BLUR_COST = 0.005  # SSIM per px of strong-lesion edge blur
SIGMA_KNEE = 0.01
FINE_RATIO = 0.42  # between 2 px cells (0.48..0.69) and 3 px cells (0.33..0.36)

GRADTH_FLOOR = 0.2
REGIMES = [(lv, ed, ce) for lv in (3, 4, 5) for ed in (0.1, 0.2, 0.4) for ce in (0.5, 1.0)]
GRADTHS = [0.2, 0.25, 0.3, 0.4]
GRID = {
    "SIGMA_PER_SD": [1.0, 1.5, 2.0],
    "FINE_GRADTH_PER_GRAD": GRADTHS,
    "COARSE_GRADTH_PER_GRAD": GRADTHS,
    "FINE": REGIMES,
    "COARSE": REGIMES,
}


def mapping(c, m):
    regime = "FINE" if m["fine"] / max(m["sd"], 1e-9) >= FINE_RATIO else "COARSE"
    levels, edge, coeffexp = c[regime]
    gradth = max(1, int(math.floor(c[regime + "_GRADTH_PER_GRAD"] * m["grad"] + 0.5)))  # as std::lround
    return calvane_lib.Settings(levels, max(1.0, c["SIGMA_PER_SD"] * m["sd"]), gradth, edge, coeffexp)


_lib = None


def _init():
    global _lib
    warnings.simplefilter("ignore")
    _lib = calvane_lib.Lib(common.LIB)


def score(ph, s, truth_widths, cache):
    key = s.as_tuple()
    if key not in cache:
        f = _lib.filter(ph.image, s)
        blur = max(b for l, b in zip(ph.layout.lesions, metrics.blurs(ph, f, truth_widths)) if metrics.strong(l))
        cache[key] = (metrics.ssim(ph, f), blur)
    return cache[key]


def _member(args):
    mi, combos = args
    ph = phantoms.make(phantoms.FAMILY[mi])
    meas = common.probe([ph.image])[0]["measured"]
    tw = [metrics.edge_width(ph, ph.truth, l) for l in ph.layout.lesions]
    cache = {}
    std = score(ph, calvane_lib.STANDARD, tw, cache)
    res = [score(ph, mapping(c, meas), tw, cache) for c in combos]
    return mi, meas, std, res


def main():
    keys = list(GRID)
    combos = [dict(zip(keys, v)) for v in itertools.product(*(GRID[k] for k in keys))]
    n = len(phantoms.FAMILY)
    with mp.Pool(min(6, os.cpu_count() or 1), initializer=_init) as pool:
        out = sorted(pool.map(_member, [(i, combos) for i in range(n)]))
    ssim = np.array([[r[0] for r in o[3]] for o in out])  # member x combo
    blur = np.array([[r[1] for r in o[3]] for o in out])
    std_ssim = np.array([o[2][0] for o in out])
    if os.environ.get("CALIBRATION_DUMP"):
        np.savez(os.environ["CALIBRATION_DUMP"], ssim=ssim, blur=blur, std_ssim=std_ssim,
                 combos=np.array([json.dumps(c) for c in combos]))
    kept = np.sum(blur <= MAX_BLUR, axis=0)  # members whose strong lesions keep their edges within MAX_BLUR
    wins = np.sum(ssim >= std_ssim[:, None], axis=0)
    mean = ssim.mean(axis=0)
    score = mean - BLUR_COST * np.maximum(blur, 0).mean(axis=0)
    order = sorted(range(len(combos)), key=lambda j: score[j], reverse=True)
    top = order[0]
    # The knee: the smallest sigma that scores nearly as well, all else equal.
    same = [j for j in order if score[j] >= score[top] - SIGMA_KNEE
            and all(combos[j][k] == combos[top][k] for k in combos[top] if k != "SIGMA_PER_SD")]
    best = min(same, key=lambda j: combos[j]["SIGMA_PER_SD"])
    result = {
        "constants": combos[best] | {"FINE_RATIO": FINE_RATIO},
        "max_blur_px": MAX_BLUR,
        "gradth_floor": GRADTH_FLOOR,
        "blur_cost": BLUR_COST,
        "members_with_strong_edges_within_max_blur": int(kept[best]),
        "members_with_ssim_at_least_standard": int(wins[best]),
        "members": [
            {"name": phantoms.FAMILY[o[0]].name, "measured": o[1],
             "settings": list(mapping(combos[best], o[1]).as_tuple()),
             "ssim": round(float(ssim[i, best]), 4), "standard_ssim": round(float(std_ssim[i]), 4),
             "max_strong_lesion_blur_px": round(float(blur[i, best]), 2)}
            for i, o in enumerate(out)],
    }
    with open(os.path.join(common.HERE, "calibration.json"), "w") as f:
        json.dump(result, f, indent=1)
    for j in order[:8]:
        print(combos[j], round(float(score[j]), 4), int(kept[j]), int(wins[j]), round(float(mean[j]), 4))
    print("chosen:", json.dumps(result["constants"]), "edges kept on", int(kept[best]), "members; SSIM >= standard on",
          int(wins[best]), "; mean SSIM", round(float(mean[best]), 4))


if __name__ == "__main__":
    main()
