"""Calibrates the settings estimate's mapping on the phantom family.

The estimate measures a frame (core/estimate.cpp: the speckle spread `sd`
and the level-0 edge map's gradient level of the speckle `grad`) and maps
the measurements to settings by smooth functions, the same for every frame:

    sigma    = SIGMA_PER_SD * sd
    gradth   = round(GRADTH_PER_GRAD * grad)
    levels, edge, coeffexp: constants

A receiver gain shifts every grey level alike and leaves sd and grad (and
so the settings) where they are.

This script filters every member of the family (phantoms.FAMILY; never the
held-out members) as the quality report does, through the command-line tool
with the automatic scan region, for every point of GRID (sigma and gradth
as multiples of the member's own measurements), and scores it against the
member's truth (metrics.py): SSIM, the edge blur of every lesion, the halo
of speckle left around the strong lesions (the -12 dB lesion and the cyst)
and SSIM over the wall of thin layers near the probe.

Two promises are counted for every grid point: SSIM at least that of the
fixed standard settings, and strong-lesion edges at most MAX_BLUR px wider
than the truth's. The phantoms' truth is piecewise constant, so SSIM
against it rewards erasing texture that real anatomy has; the rule must
therefore also keep the anatomy of real scanner frames (realframes.py:
structure and strongest boundaries measured against the frame itself).
Of the grid points that keep it (MIN_REAL_STRUCTURE, MIN_REAL_BOUNDARY),
keep every member's strong edges within WORST_BLUR and its halo within
MAX_HALO, the one meeting both promises on the most members wins (then the
most members meeting either, then the best mean SSIM).

On this filter the promises pull against each other: the edge map can keep
a boundary whose contrast is below the speckle's only by marking speckle as
edges too, which keeps it, and SSIM against a piecewise-constant truth
rewards erasing everything; for some members no grid point meets both
(`per_member_best` in calibration.json). `pareto` shows what one rule for
every frame can do under each edge limit, and `two_rules_by_tissue_level`
what two rules chosen by the tissue's height above black (mean / sd) would
do: that choice moves with the receiver gain, so the estimate does not use
it. The result is written to calibration.json beside this script;
core/estimate.hpp carries the same numbers (a test checks).

    scripts/quality/run.sh calibrate      # QUALITY_JOBS processes (default 4)
    scripts/quality/run.sh calibrate --explore

--explore looks further (EXPLORE: levels 3 to 7, edge up to 2, coeffexp 0
to 3, gradth 0.03 to 0.3 x grad) on the members where no grid point meets
both promises (calibration.json) and on the held-out members, and prints
each one's best SSIM with strong edges within MAX_BLUR; it writes nothing.
"""
import itertools
import json
import math
import multiprocessing as mp
import os
import subprocess
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calvane_lib  # noqa: E402
import common  # noqa: E402
import metrics  # noqa: E402
import phantoms  # noqa: E402
import realframes  # noqa: E402

MAX_BLUR = 2.0  # px: what the strong lesions' edges are held to
WORST_BLUR = 5.0  # px: no rule may blur a strong lesion's edge more on any member
MAX_HALO = 0.25  # excess texture next to the strong lesions, in speckle sd
# Real frames (realframes.py): the rule must keep their anatomy. Mean
# structure SSIM over the real frames at least this (settings that wash out
# a real abdominal wall score about 0.90 on such a measure, as does the
# rule chosen on the phantoms alone here), and every frame's strongest
# boundaries keeping at least this fraction of their gradient. The bar sits
# between those and the rules that keep the anatomy; it was 0.92 until the
# scan regions took in the obstetric sector's dark depth and left colour
# out of the filter's view, which lowered every rule's score by about 0.01
# (the rule chosen on the phantoms alone went from 0.916 to 0.902, the
# estimate's from 0.928 to 0.918).
MIN_REAL_STRUCTURE = 0.915
MIN_REAL_BOUNDARY = 1.0

GRID = {
    "SIGMA_PER_SD": [0.75, 1.0, 1.5],
    "GRADTH_PER_GRAD": [0.05, 0.08, 0.1, 0.12, 0.15, 0.2, 0.25],
    "LEVELS": [4, 5, 6, 7],
    "EDGE": [0.2, 0.4, 0.7],
    "COEFFEXP": [0.5, 0.75, 1.0, 1.5],
}
KEYS = list(GRID)
# Beyond GRID, for --explore: strong enhancement across edges, very few or
# many levels, a detail gain tilted hard either way, very low and very
# high gradient thresholds.
EXPLORE = [
    {"SIGMA_PER_SD": [0.75, 1.0, 1.5, 2.0], "GRADTH_PER_GRAD": [0.06, 0.08, 0.1, 0.12, 0.15, 0.2], "LEVELS": [4, 5, 6],
     "EDGE": [0.2, 0.4, 0.7], "COEFFEXP": [0.0, 0.25, 0.5, 0.75, 1.0, 1.5]},
    {"SIGMA_PER_SD": [1.0, 1.5, 2.0], "GRADTH_PER_GRAD": [0.03, 0.04, 0.05, 0.06, 0.08], "LEVELS": [5, 6, 7],
     "EDGE": [0.4, 0.6, 0.8, 1.0, 1.4], "COEFFEXP": [0.5, 0.75, 1.0, 1.25]},
    {"SIGMA_PER_SD": [0.75, 1.0, 1.5], "GRADTH_PER_GRAD": [0.1, 0.12, 0.15, 0.2, 0.25, 0.3], "LEVELS": [3, 4, 5],
     "EDGE": [0.2, 0.4], "COEFFEXP": [1.5, 2.0, 2.5, 3.0]},
    {"SIGMA_PER_SD": [1.0, 1.5], "GRADTH_PER_GRAD": [0.05, 0.08, 0.12], "LEVELS": [4, 5],
     "EDGE": [0.6, 1.0, 1.5, 2.0], "COEFFEXP": [1.0]},
]


def mapping(c, m):
    gradth = max(1, int(math.floor(c["GRADTH_PER_GRAD"] * m["grad"] + 0.5)))  # as std::lround
    return calvane_lib.Settings(c["LEVELS"], max(1.0, c["SIGMA_PER_SD"] * m["sd"]), gradth, c["EDGE"], c["COEFFEXP"])


def ratio(m):
    return m["mean"] / m["sd"] if m["sd"] > 0 else math.inf


def score(ph, img, truth_widths):
    """SSIM, the edge blur of every lesion (px), the worst halo of the
    strong lesions and the wall's SSIM."""
    blur = metrics.blurs(ph, img, truth_widths)
    halo = max(metrics.halo(ph, img, l) for l in ph.layout.lesions if metrics.strong(l))
    whole, wall = metrics.ssims(ph, img, [metrics.eval_mask(ph), metrics.wall_mask(ph)])
    return whole, blur, halo, wall


def tool_run(img, s):
    """The tool's run with these settings (the automatic scan region, as a
    user runs it)."""
    return common.tool_filter(img, "--levels", str(s.levels), "--sigma", repr(s.sigma), "--gradth", str(s.gradth),
                              "--edge", repr(s.edge), "--coeffexp", repr(s.coeffexp))[0]


_phantom = {}


def _job(args, members=phantoms.FAMILY):
    warnings.simplefilter("ignore")
    mi, combos = args
    if mi not in _phantom:
        ph = phantoms.make(members[mi])
        _phantom[mi] = (ph, common.probe([ph.image])[0]["measured"],
                        [metrics.edge_width(ph, ph.truth, l) for l in ph.layout.lesions])
    ph, meas, tw = _phantom[mi]
    if combos is None:
        return mi, meas, None, score(ph, tool_run(ph.image, calvane_lib.STANDARD), tw)
    return mi, meas, combos, [score(ph, tool_run(ph.image, mapping(c, meas)), tw) for c in combos]


_real = {}


def _real_job(args):
    """Scores of grid points on real frame ri: (structure, boundary, SNR)."""
    warnings.simplefilter("ignore")
    ri, combos = args
    if ri not in _real:
        img = realframes.load()[ri][1]
        _real[ri] = (img, realframes.Reference(img),
                     common.probe([realframes.grey(img)], [realframes.coloured(img)])[0]["measured"])
    img, ref, meas = _real[ri]
    return ri, combos, [ref.scores(tool_run(img, mapping(c, meas))) for c in combos]


def main():
    combos = [dict(zip(KEYS, v)) for v in itertools.product(*(GRID[k] for k in KEYS))]
    n = len(phantoms.FAMILY)
    chunk = 24
    tasks = [(i, None) for i in range(n)] + [(i, combos[j:j + chunk]) for i in range(n)
                                             for j in range(0, len(combos), chunk)]
    strong = [metrics.strong(l) for l in phantoms.layout().lesions]
    res = [[None] * len(combos) for _ in range(n)]
    std = [None] * n
    meas = [None] * n
    index = {json.dumps(c, sort_keys=True): j for j, c in enumerate(combos)}
    jobs = int(os.environ.get("QUALITY_JOBS", min(4, os.cpu_count() or 1)))
    with mp.Pool(jobs) as pool:
        for mi, m, cs, r in pool.imap_unordered(_job, tasks):
            meas[mi] = m
            if cs is None:
                std[mi] = r
            else:
                for c, x in zip(cs, r):
                    res[mi][index[json.dumps(c, sort_keys=True)]] = x
        nr = len(realframes.load())
        real = np.zeros((nr, len(combos), 3))
        rtasks = [(i, combos[j:j + chunk]) for i in range(nr) for j in range(0, len(combos), chunk)]
        for ri, cs, r in pool.imap_unordered(_real_job, rtasks):
            for c, x in zip(cs, r):
                real[ri, index[json.dumps(c, sort_keys=True)]] = x
    ssim = np.array([[r[0] for r in row] for row in res])  # member x combo
    blur = np.array([[r[1] for r in row] for row in res])  # member x combo x lesion
    halo = np.array([[r[2] for r in row] for row in res])
    wall = np.array([[r[3] for r in row] for row in res])
    real_structure, real_boundary = real[:, :, 0], real[:, :, 1]
    std_ssim = np.array([s[0] for s in std])
    std_wall = np.array([s[3] for s in std])
    strong_blur = blur[:, :, strong].max(axis=2)
    if os.environ.get("CALIBRATION_DUMP"):
        np.savez(os.environ["CALIBRATION_DUMP"], ssim=ssim, blur=blur, halo=halo, std_ssim=std_ssim, wall=wall, real=real,
                 std_wall=std_wall, combos=np.array([json.dumps(c) for c in combos]))
    wins = ssim >= std_ssim[:, None]
    sharp = strong_blur <= MAX_BLUR
    both = wins & sharp

    def summary(cols):
        """Scores of a rule that uses grid point cols[i] on member i."""
        c = np.asarray(cols)
        return {"members_with_ssim_at_least_standard": int(wins[rows, c].sum()),
                "members_with_strong_edges_within_max_blur": int(sharp[rows, c].sum()),
                "members_meeting_both": int(both[rows, c].sum()),
                "mean_ssim": round(float(ssim[rows, c].mean()), 4),
                "members_with_wall_ssim_at_least_standard": int((wall[rows, c] >= std_wall).sum()),
                "mean_wall_ssim": round(float(wall[rows, c].mean()), 4),
                "mean_strong_lesion_blur_px": round(float(strong_blur[rows, c].mean()), 2),
                "worst_strong_lesion_blur_px": round(float(strong_blur[rows, c].max()), 2),
                "worst_halo": round(float(halo[rows, c].max()), 3),
                "real_mean_structure": round(float(real_structure[:, c[0]].mean()), 4) if len(set(c)) == 1 else None,
                "real_worst_boundary": round(float(real_boundary[:, c[0]].min()), 3) if len(set(c)) == 1 else None}

    def rank(cols):
        c = np.asarray(cols)
        return (int(both[rows, c].sum()), int(wins[rows, c].sum() + sharp[rows, c].sum()), float(ssim[rows, c].mean()))

    rows = np.arange(n)
    key = lambda c: tuple(float(c[k]) for k in KEYS)  # noqa: E731
    now = json.loads(subprocess.run([common.PROBE, "--constants"], check=True, capture_output=True, text=True).stdout)
    inc = next((j for j, c in enumerate(combos) if key(c) == key(now)), None)
    if inc is None:
        sys.exit(f"the estimate's mapping {now} is not a point of the grid")

    # The rule: of the grid points that keep the real frames' anatomy and
    # every member's strong edges within WORST_BLUR and halo within
    # MAX_HALO, the one meeting both promises on the most members (then the
    # most members meeting either, then the best mean SSIM).
    def admissible(j):
        return (halo[:, j] <= MAX_HALO).all() and strong_blur[:, j].max() <= WORST_BLUR and \
            real_structure[:, j].mean() >= MIN_REAL_STRUCTURE and real_boundary[:, j].min() >= MIN_REAL_BOUNDARY

    cand = [j for j in range(len(combos)) if admissible(j)]
    if not cand:
        sys.exit("no grid point keeps the real frames' anatomy and the phantoms' limits")
    best = max(cand, key=lambda j: rank([j] * n))
    # For comparison: the rule best on the phantoms' SSIM alone (most members
    # at standard's SSIM, then mean SSIM) within the same phantom limits.
    plain = [j for j in range(len(combos)) if (halo[:, j] <= MAX_HALO).all() and strong_blur[:, j].max() <= WORST_BLUR]
    ssim_first = max(plain, key=lambda j: (int(wins[:, j].sum()), float(ssim[:, j].mean())))

    # Two rules chosen by r = mean / sd, split midway between two members:
    # each side takes the grid point best on its members (same order as
    # above), among those that keep every member of the side within
    # WORST_BLUR and MAX_HALO.
    r = np.array([ratio(m) for m in meas])

    def side(idx):
        ok = [j for j in range(len(combos))
              if (strong_blur[idx, j] <= WORST_BLUR).all() and (halo[idx, j] <= MAX_HALO).all()]
        key2 = lambda j: (int(both[idx, j].sum()), int(wins[idx, j].sum() + sharp[idx, j].sum()),  # noqa: E731
                          float(ssim[idx, j].sum()))
        return max(ok, key=key2) if ok else None

    two = None
    srt = np.sort(r)
    for t in (srt[:-1] + srt[1:]) / 2:
        jl, jh = side(np.flatnonzero(r < t)), side(np.flatnonzero(r >= t))
        if jl is None or jh is None:
            continue
        cols = np.where(r < t, jl, jh)
        if two is None or rank(cols) > rank(two[1]):
            two = (float(t), cols, jl, jh)

    # What a single rule for every frame can do under each edge limit: the
    # grid point with the most SSIM wins (then the best mean SSIM) whose
    # strong-lesion edges stay within the limit on every member.
    pareto = []
    for limit in (2.0, 3.0, 4.0, 6.0, 8.0, 12.0, None):
        ok = [j for j in range(len(combos)) if limit is None or (strong_blur[:, j] <= limit).all()]
        if ok:
            j = max(ok, key=lambda j: (int(wins[:, j].sum()), float(ssim[:, j].mean())))
            pareto.append({"strong_edge_limit_px": limit, "constants": combos[j]} | summary([j] * n))
    # Per member, over the whole grid: the best SSIM with the strong
    # lesions' edges within MAX_BLUR, against the standard settings.
    per_member = []
    for i in range(n):
        ok = [j for j in range(len(combos)) if sharp[i, j]]
        j = max(ok, key=lambda j: ssim[i, j]) if ok else None
        per_member.append({"name": phantoms.FAMILY[i].name, "standard_ssim": round(float(std_ssim[i]), 4),
                           "best_ssim_with_sharp_edges": None if j is None else round(float(ssim[i, j]), 4),
                           "best_ssim_any": round(float(ssim[i].max()), 4),
                           "settings_meeting_both": int(both[i].sum())})
    result = {"constants": combos[best], "kept_the_current_mapping": bool(best == inc)} | summary([best] * n) | {
        "ssim_first": {"constants": combos[ssim_first]} | summary([ssim_first] * n),
        "grid": GRID,
        "max_blur_px": MAX_BLUR,
        "worst_blur_px": WORST_BLUR,
        "max_halo": MAX_HALO,
        "min_real_structure": MIN_REAL_STRUCTURE,
        "min_real_boundary": MIN_REAL_BOUNDARY,
        "real_frames": [
            {"name": name, "structure": round(float(real_structure[i, best]), 4),
             "boundary": round(float(real_boundary[i, best]), 3),
             "ssim_first_structure": round(float(real_structure[i, ssim_first]), 4),
             "ssim_first_boundary": round(float(real_boundary[i, ssim_first]), 3)}
            for i, (name, _) in enumerate(realframes.load())],
        "pareto": pareto,
        "two_rules_by_tissue_level": None if two is None else {
            "split_mean_per_sd": round(two[0], 3), "low": combos[two[2]], "high": combos[two[3]]} | summary(two[1]),
        "per_member_best": per_member,
        "members": [
            {"name": phantoms.FAMILY[i].name, "measured": meas[i], "mean_per_sd": round(float(r[i]), 3),
             "settings": list(mapping(combos[best], meas[i]).as_tuple()),
             "ssim": round(float(ssim[i, best]), 4), "standard_ssim": round(float(std_ssim[i]), 4),
             "edge_blur_px": [round(float(b), 2) for b in blur[i, best]],
             "strong_lesion_halo": round(float(halo[i, best]), 2)}
            for i in range(n)],
    }
    with open(os.path.join(common.HERE, "calibration.json"), "w") as f:
        json.dump(result, f, indent=1)
    for p in pareto:
        print("pareto:", json.dumps(p))
    if two is not None:
        print("two rules by mean/sd:", json.dumps(result["two_rules_by_tissue_level"]))
    print("chosen:", json.dumps(combos[best]), "(kept)" if best == inc else "", json.dumps(summary([best] * n)))


def _explore_job(args):
    return _job(args, phantoms.FAMILY + phantoms.HELD_OUT)


def explore():
    """Best SSIM with sharp strong edges over EXPLORE, against standard's,
    on the members no grid point serves and on the held-out ones."""
    with open(os.path.join(common.HERE, "calibration.json")) as f:
        cal = json.load(f)
    hard = {p["name"] for p in cal["per_member_best"] if p["settings_meeting_both"] == 0}
    members = phantoms.FAMILY + phantoms.HELD_OUT
    picked = [i for i, m in enumerate(members) if m.name in hard or m in phantoms.HELD_OUT]
    seen, combos = set(), []
    for g in EXPLORE:
        for v in itertools.product(*(g[k] for k in KEYS)):
            if v not in seen:
                seen.add(v)
                combos.append(dict(zip(KEYS, v)))
    strong = [metrics.strong(l) for l in phantoms.layout().lesions]
    tasks = [(i, None) for i in picked] + [(i, combos[j:j + 24]) for i in picked for j in range(0, len(combos), 24)]
    std, best = {}, {}
    with mp.Pool(int(os.environ.get("QUALITY_JOBS", min(4, os.cpu_count() or 1)))) as pool:
        for mi, _, cs, r in pool.imap_unordered(_explore_job, tasks):
            if cs is None:
                std[mi] = r[0]
                continue
            for c, (ssim, blur, _, _) in zip(cs, r):
                if max(b for b, s in zip(blur, strong) if s) <= MAX_BLUR and ssim > best.get(mi, (-1.0, None))[0]:
                    best[mi] = (ssim, c)
    print(f"{len(combos)} settings beyond the grid")
    for i in picked:
        ssim, c = best.get(i, (None, None))
        print(f"{members[i].name}: standard's SSIM {std[i]:.3f}; best with strong edges within {MAX_BLUR:g} px: "
              + ("none" if c is None else f"{ssim:.3f} ({c})"))


if __name__ == "__main__":
    if sys.argv[1:] == ["--explore"]:
        explore()
    else:
        main()
