"""Calibrates the settings estimate's mapping on the phantom family.

The estimate measures a frame (core/estimate.cpp: the speckle spread `sd`
and the level-0 edge map's gradient level of the speckle `grad`) and maps
the measurements to settings by smooth functions, the same for every frame:

    sigma    = SIGMA_PER_SD * sd
    gradth   = round(GRADTH_PER_GRAD * grad)
    levels, edge, coeffexp: constants

This script searches those constants: for every candidate it filters every
member of the family (phantoms.FAMILY; never the held-out members) with the
settings the mapping gives for that member's measurements and scores it
against the member's truth (metrics.py): SSIM, the edge blur of every
lesion and the halo of speckle left around the strong lesions (the -12 dB
lesion and the cyst), and SSIM over the wall of thin layers near the probe
(the anatomy a heavy hand erases). Among the candidates whose halo stays
within MAX_HALO on every member it takes the one that is at least as good
as the fixed standard settings on the most members, counting SSIM and the
wall's SSIM each; then the best

    mean SSIM - BLUR_COST x mean edge blur of the strong lesions (px)

(candidates within VALUE_TIE of it count as equal: the sharpest wins).
Two promises are counted for every candidate, and the Pareto table in
calibration.json shows what each costs: SSIM at least that of the fixed
standard settings, and strong-lesion edges at most MAX_BLUR px wider than
the truth's. On this filter they pull against each other: the edge map can
keep a boundary whose contrast is below the speckle's only by marking
speckle as edges too, which keeps it, and SSIM against a piecewise-constant
truth rewards erasing everything; for half of the family no setting of the
grid meets both (`per_member_best` in calibration.json). BLUR_COST (one
SSIM point per px) puts the estimate where a px of edge is worth as much as
the speckle it would keep.
The result is written to calibration.json beside this script;
core/estimate.hpp carries the same numbers (a test checks).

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

MAX_BLUR = 2.0  # px: what the strong lesions' edges are held to
MAX_HALO = 0.25  # excess texture next to the strong lesions, in speckle sd
BLUR_COST = 0.01  # SSIM per px of mean strong-lesion edge blur
VALUE_TIE = 0.001

GRID = {
    "SIGMA_PER_SD": [0.75, 1.0, 1.5, 2.0],
    "GRADTH_PER_GRAD": [0.08, 0.1, 0.12, 0.15, 0.2],
    "LEVELS": [4, 5],
    "EDGE": [0.2, 0.4],
    "COEFFEXP": [1.0, 1.25, 1.5, 2.0],
}


def mapping(c, m):
    gradth = max(1, int(math.floor(c["GRADTH_PER_GRAD"] * m["grad"] + 0.5)))  # as std::lround
    return calvane_lib.Settings(c["LEVELS"], max(1.0, c["SIGMA_PER_SD"] * m["sd"]), gradth, c["EDGE"], c["COEFFEXP"])


_lib = None


def _init():
    global _lib
    warnings.simplefilter("ignore")
    _lib = calvane_lib.Lib(common.LIB)


def score(ph, img, truth_widths):
    """SSIM, the edge blur of every lesion (px) and the worst halo of the
    strong lesions."""
    blur = metrics.blurs(ph, img, truth_widths)
    halo = max(metrics.halo(ph, img, l) for l in ph.layout.lesions if metrics.strong(l))
    return metrics.ssim(ph, img), blur, halo, metrics.wall_ssim(ph, img)


def _member(args):
    mi, combos = args
    ph = phantoms.make(phantoms.FAMILY[mi])
    meas = common.probe([ph.image])[0]["measured"]
    tw = [metrics.edge_width(ph, ph.truth, l) for l in ph.layout.lesions]
    cache = {}
    res = []
    for c in combos:
        s = mapping(c, meas)
        if s.as_tuple() not in cache:
            cache[s.as_tuple()] = score(ph, _lib.filter(ph.image, s), tw)
        res.append(cache[s.as_tuple()])
    std = score(ph, _lib.filter(ph.image, calvane_lib.STANDARD), tw)
    return mi, meas, std, res


def main():
    keys = list(GRID)
    combos = [dict(zip(keys, v)) for v in itertools.product(*(GRID[k] for k in keys))]
    n = len(phantoms.FAMILY)
    strong = [metrics.strong(l) for l in phantoms.layout().lesions]
    with mp.Pool(min(6, os.cpu_count() or 1), initializer=_init) as pool:
        out = sorted(pool.imap_unordered(_member, [(i, combos) for i in range(n)]))
    ssim = np.array([[r[0] for r in o[3]] for o in out])  # member x combo
    blur = np.array([[r[1] for r in o[3]] for o in out])  # member x combo x lesion
    halo = np.array([[r[2] for r in o[3]] for o in out])
    wall = np.array([[r[3] for r in o[3]] for o in out])
    std_ssim = np.array([o[2][0] for o in out])
    std_wall = np.array([o[2][3] for o in out])
    strong_blur = blur[:, :, strong].max(axis=2)
    if os.environ.get("CALIBRATION_DUMP"):
        np.savez(os.environ["CALIBRATION_DUMP"], ssim=ssim, blur=blur, halo=halo, std_ssim=std_ssim, wall=wall, std_wall=std_wall,
                 combos=np.array([json.dumps(c) for c in combos]))
    wins = ssim >= std_ssim[:, None]
    sharp = strong_blur <= MAX_BLUR
    halo_ok = (halo <= MAX_HALO).all(axis=0)
    value = ssim.mean(axis=0) - BLUR_COST * np.maximum(strong_blur, 0).mean(axis=0)
    # At least as good as the standard settings on the whole frame and on
    # the anatomy (the thin wall layers), member by member.
    kept = wins.sum(axis=0) + (wall >= std_wall[:, None]).sum(axis=0)
    rank = lambda j: (bool(halo_ok[j]), int(kept[j]), float(value[j]))  # noqa: E731
    order = sorted(range(len(combos)), key=rank, reverse=True)
    # Candidates within VALUE_TIE of the best are a tie (the phantoms' own
    # noise): the sharpest of them, the one whose worst strong-lesion edge
    # is narrowest.
    tied = [j for j in order if rank(j)[:2] == rank(order[0])[:2] and value[j] >= value[order[0]] - VALUE_TIE]
    best = min(tied, key=lambda j: float(strong_blur[:, j].max()))

    def summary(j):
        return {"constants": combos[j], "members_with_ssim_at_least_standard": int(wins[:, j].sum()),
                "members_with_strong_edges_within_max_blur": int(sharp[:, j].sum()),
                "members_meeting_both": int((wins[:, j] & sharp[:, j]).sum()),
                "mean_ssim": round(float(ssim[:, j].mean()), 4),
                "members_with_wall_ssim_at_least_standard": int((wall[:, j] >= std_wall).sum()),
                "mean_wall_ssim": round(float(wall[:, j].mean()), 4),
                "worst_strong_lesion_blur_px": round(float(strong_blur[:, j].max()), 2),
                "worst_halo": round(float(halo[:, j].max()), 3)}

    # What each edge promise costs: the candidate with the most SSIM wins
    # (then the best mean SSIM) whose strong-lesion edges stay within the
    # limit on every member.
    pareto = []
    for limit in (2.0, 3.0, 4.0, 6.0, 8.0, 12.0, None):
        ok = [j for j in range(len(combos)) if limit is None or (strong_blur[:, j] <= limit).all()]
        if ok:
            j = max(ok, key=lambda j: (int(wins[:, j].sum()), float(ssim[:, j].mean())))
            pareto.append({"strong_edge_limit_px": limit} | summary(j))
    # Per member, over the whole grid: the best SSIM with the strong
    # lesions' edges within MAX_BLUR, against the standard settings.
    per_member = []
    for i, o in enumerate(out):
        ok = [j for j in range(len(combos)) if sharp[i, j]]
        j = max(ok, key=lambda j: ssim[i, j]) if ok else None
        per_member.append({"name": phantoms.FAMILY[o[0]].name, "standard_ssim": round(float(std_ssim[i]), 4),
                           "best_ssim_with_sharp_edges": None if j is None else round(float(ssim[i, j]), 4)})
    result = summary(best) | {
        "max_blur_px": MAX_BLUR,
        "max_halo": MAX_HALO,
        "blur_cost": BLUR_COST,
        "pareto": pareto,
        "per_member_best": per_member,
        "members": [
            {"name": phantoms.FAMILY[o[0]].name, "measured": o[1],
             "settings": list(mapping(combos[best], o[1]).as_tuple()),
             "ssim": round(float(ssim[i, best]), 4), "standard_ssim": round(float(std_ssim[i]), 4),
             "edge_blur_px": [round(float(b), 2) for b in blur[i, best]],
             "strong_lesion_halo": round(float(halo[i, best]), 2)}
            for i, o in enumerate(out)],
    }
    with open(os.path.join(common.HERE, "calibration.json"), "w") as f:
        json.dump(result, f, indent=1)
    for j in order[:6]:
        print(json.dumps(summary(j)), round(float(value[j]), 4))
    for p in pareto:
        print("pareto:", json.dumps(p))
    print("chosen:", json.dumps(summary(best)))


if __name__ == "__main__":
    main()
