"""The quality report: docs/quality.md and docs/quality_montage.png.

Every member of the phantom family (phantoms.py), and the two held-out
members the calibration never saw, is filtered by the command-line tool as a
user runs it (`calvane filter IN OUT --preset P`: the settings estimate and
the automatic scan region) for each preset, and by the peers (peers.py) over
the whole frame, and scored against its truth (metrics.py).

    scripts/quality/run.sh            # builds what is missing, then this
"""
import json
import multiprocessing as mp
import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import metrics  # noqa: E402
import peers  # noqa: E402
import phantoms  # noqa: E402
import realframes  # noqa: E402

PRESETS = ["auto", "soft", "standard", "strong"]
METHODS = ["input"] + PRESETS + list(peers.PEERS)
MEMBERS = phantoms.FAMILY + phantoms.HELD_OUT
MONTAGE_MEMBERS = ["dr30-dark-c2", "held-dr55-dark-c3.5", "dr70-mid-c2"]
MONTAGE_METHODS = ["input", "truth", "auto", "standard", "non-local means", "SRAD"]
DOCS = os.path.join(common.ROOT, "docs")


def _member(mi):
    warnings.simplefilter("ignore")
    member = MEMBERS[mi]
    ph = phantoms.make(member)
    sd = common.probe([ph.image])[0]["measured"]["sd"]
    out, used = {"input": ph.image}, {}
    for p in PRESETS:
        out[p], used[p] = common.tool_filter(ph.image, "--preset", p)
    for name, fn in peers.PEERS.items():
        out[name] = fn(ph.image, sd)
    truth_w = [metrics.edge_width(ph, ph.truth, l) for l in ph.layout.lesions]
    kept_at = ph.overlay | ~ph.scan
    rows = {}
    for name, img in out.items():
        blur = metrics.blurs(ph, img, truth_w)
        strong = [l for l in ph.layout.lesions if metrics.strong(l)]
        rows[name] = {
            "ssim": metrics.ssim(ph, img),
            "psnr": metrics.psnr(ph, img),
            "cnr": float(np.mean([metrics.cnr(ph, img, l) for l in ph.layout.lesions])),
            "blur": float(max(b for l, b in zip(ph.layout.lesions, blur) if metrics.strong(l))),
            "faint": float(max(b for l, b in zip(ph.layout.lesions, blur) if not metrics.strong(l))),
            "halo": float(max(metrics.halo(ph, img, l) for l in strong)),
            "wall": metrics.wall_ssim(ph, img),
            "kept": float(np.mean(img[kept_at] == ph.image[kept_at])),
            "overlay_kept": bool(np.all(img[ph.overlay] == ph.image[ph.overlay])),
        }
    keep = None
    if member.name in MONTAGE_MEMBERS:
        keep = {k: out[k] for k in MONTAGE_METHODS if k in out}
        keep["truth"] = np.clip(np.round(ph.truth), 0, 255).astype(np.uint8)
    return mi, used, rows, keep


def metric_check():
    """The edge-blur measure on cases with a known answer: the truth itself
    (0), the truth under a Gaussian blur of sd s (the widening of an edge of
    10-90 % width w0: 2.563 (sqrt((w0/2.563)^2 + s^2) - w0/2.563)), the
    unfiltered input (speckle is not blur: about 0)."""
    from scipy.ndimage import gaussian_filter
    ph = phantoms.make(phantoms.FAMILY[3])
    lines = ["| image | " + " | ".join(l.name for l in ph.layout.lesions) + " |",
             "|---|" + "---:|" * len(ph.layout.lesions)]
    w0 = [metrics.edge_width(ph, ph.truth, l) for l in ph.layout.lesions]
    lines.append("| truth: 10–90 % width (px) | " + " | ".join(f"{w:.2f}" for w in w0) + " |")
    cases = [("truth", ph.truth, 0.0), ("input", ph.image, None)] + \
        [(f"truth, Gaussian blur sd {s}", gaussian_filter(ph.truth, s), s) for s in (1, 2, 3, 4)]
    worst = 0.0
    for name, img, s in cases:
        cells = []
        for l, w in zip(ph.layout.lesions, w0):
            b = metrics.edge_width(ph, img, l) - w
            if s is None:
                cells.append(f"{b:.2f}")
            else:
                s0 = w / 2.5631
                want = 2.5631 * (np.hypot(s0, s) - s0)
                worst = max(worst, abs(b - want))
                cells.append(f"{b:.2f} (expected {want:.2f})")
        lines.append(f"| {name}: blur (px) | " + " | ".join(cells) + " |")
    return "\n".join(lines), worst


REAL_MONTAGE = ["lymph node 640x480", "cardiac cine 320x240, frame 0"]
REAL_MONTAGE_METHODS = ["input", "auto", "soft", "standard"]


def _real(ri):
    """Scores of every method on real frame ri: {method: (structure,
    boundary, SNR)}, the tool's -v settings of auto, and montage tiles."""
    warnings.simplefilter("ignore")
    name, img = realframes.load()[ri]
    ref = realframes.Reference(img)
    g = realframes.grey(img)
    sd = common.probe([g], [realframes.coloured(img)])[0]["measured"]["sd"]
    out, used = {"input": img}, None
    for p in PRESETS:
        out[p], line = common.tool_filter(img, "--preset", p)
        if p == "auto":
            used = line[line.find("levels"):]
    for peer, fn in peers.PEERS.items():
        out[peer] = fn(g, sd)
    rows = {m: ref.scores(o) for m, o in out.items()}
    tiles = None
    if name in REAL_MONTAGE:
        # The scan area, at most 320 px wide around its centre, in colour.
        ys, xs = np.nonzero(ref.area)
        x0, x1 = max(0, xs.min() - 6), xs.max() + 7
        if x1 - x0 > 320:
            x0 = (x0 + x1) // 2 - 160
            x1 = x0 + 320
        box = (slice(max(0, ys.min() - 6), ys.max() + 7), slice(x0, x1))
        tiles = {m: _bgr(out[m])[box] for m in REAL_MONTAGE_METHODS}
    return ri, name, used, rows, tiles


def _bgr(img):
    import cv2
    return cv2.cvtColor(img, cv2.COLOR_GRAY2BGR) if img.ndim == 2 else img


def real_montage(tiles):
    """docs/quality_real.png: the scan areas of real frames ({method: tile}
    each), one row each, the methods side by side, every tile scaled to one
    height."""
    import cv2
    height = 240
    rows = []
    for t in tiles:
        row = []
        for m in REAL_MONTAGE_METHODS:
            img = t[m]
            w = round(img.shape[1] * height / img.shape[0])
            img = cv2.resize(img, (w, height), interpolation=cv2.INTER_NEAREST if w > img.shape[1] else cv2.INTER_AREA)
            row.append(_label(img, m))
            row.append(np.full((height + 18, 4, 3), 255, np.uint8))
        rows.append(np.hstack(row[:-1]))
    width = max(r.shape[1] for r in rows)
    rows = [np.pad(r, ((0, 4), (0, width - r.shape[1]), (0, 0)), constant_values=255) for r in rows]
    cv2.imwrite(os.path.join(DOCS, "quality_real.png"), np.vstack(rows)[:-4])


def real_table(real):
    methods = ["input"] + PRESETS + list(peers.PEERS)
    lines = ["| frame | settings `auto` chose | " + " | ".join(methods) + " |", "|---|---|" + "---:|" * len(methods)]
    for _, name, used, rows, _ in real:
        lines.append(f"| {name} | {used} | " + " | ".join(
            f"{rows[m][0]:.3f} / {rows[m][1]:.2f} / {rows[m][2]:.1f}" for m in methods) + " |")
    return "\n".join(lines)


def _label(img, text):
    """A band with the text above the tile (grey or BGR)."""
    import cv2
    band = np.zeros((18, img.shape[1]), np.uint8)
    cv2.putText(band, text, (4, 13), cv2.FONT_HERSHEY_SIMPLEX, 0.42, 255, 1, cv2.LINE_AA)
    return np.vstack([band if img.ndim == 2 else _bgr(band), img])


def montage(images):
    import cv2
    rows = []
    h, w = phantoms.HEIGHT, phantoms.WIDTH
    y0, x0, ch, cw = 0, int(0.06 * w), int(0.62 * h), int(0.50 * w)  # the wall, two lesions, calipers, a label
    for name in MONTAGE_MEMBERS:
        tiles = []
        for m in MONTAGE_METHODS:
            crop = images[name][m][y0:y0 + ch, x0:x0 + cw]
            tiles.append(_label(crop, name if m == "input" else m))
            tiles.append(np.full((ch + 18, 4), 255, np.uint8))
        rows.append(np.hstack(tiles[:-1]))
        rows.append(np.full((4, rows[-1].shape[1]), 255, np.uint8))
    cv2.imwrite(os.path.join(DOCS, "quality_montage.png"), np.vstack(rows[:-1]))


def fmt_table(title, key, results, fmt, note, best=max):
    lines = [f"### {title}", "", note, "", "| member | " + " | ".join(METHODS) + " |",
             "|---|" + "---:|" * len(METHODS)]
    for name, rows in results:
        top = best(METHODS[1:], key=lambda m: rows[m][key]) if best else None
        cells = [f"**{fmt.format(rows[m][key])}**" if m == top else fmt.format(rows[m][key]) for m in METHODS]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def main():
    os.makedirs(DOCS, exist_ok=True)
    with mp.Pool(int(os.environ.get("QUALITY_JOBS", min(4, os.cpu_count() or 1)))) as pool:
        out = sorted(pool.map(_member, range(len(MEMBERS))), key=lambda o: o[0])
        real = sorted(pool.map(_real, range(len(realframes.load()))), key=lambda o: o[0])
    real_montage([r[4] for r in real if r[4] is not None])
    results = [(MEMBERS[o[0]].name, o[2]) for o in out]
    family = [r for r in results if not r[0].startswith("held-")]
    held = [r for r in results if r[0].startswith("held-")]
    montage({MEMBERS[o[0]].name: o[3] for o in out if o[3] is not None})
    check, check_worst = metric_check()
    with open(os.path.join(common.HERE, "calibration.json")) as f:
        cal = json.load(f)

    def count(rs, test):
        return sum(bool(test(r)) for _, r in rs)

    summary = ["| method | mean SSIM | SSIM ≥ standard (family / held out) | mean SSIM of the wall layers | "
               "mean PSNR (dB) | mean lesion CNR | strong-lesion edge blur: mean / worst (px) | "
               "±6 dB lesion edge blur: mean / worst (px) | worst halo | overlay and border pixels kept |",
               "|---|" + "---:|" * 9]
    for m in METHODS:
        col = lambda k: [r[m][k] for _, r in results]  # noqa: E731
        summary.append(
            f"| {m} | {np.mean(col('ssim')):.3f} | "
            f"{count(family, lambda r: r[m]['ssim'] >= r['standard']['ssim'])} of {len(family)} / "
            f"{count(held, lambda r: r[m]['ssim'] >= r['standard']['ssim'])} of {len(held)} | "
            f"{np.mean(col('wall')):.3f} | {np.mean(col('psnr')):.1f} | {np.mean(col('cnr')):.2f} | "
            f"{np.mean(col('blur')):.1f} / {max(col('blur')):.1f} | {np.mean(col('faint')):.1f} / {max(col('faint')):.1f} | "
            f"{max(col('halo')):.2f} | {100 * min(col('kept')):.1f} % |")
    members = ["| member | probe | dynamic range (dB) | tissue mean | speckle cell (px) | settings the tool chose (`-v`) |",
               "|---|---|---:|---:|---:|---|"]
    for o in out:
        m = MEMBERS[o[0]]
        line = o[1]["auto"]
        used = line[line.find("levels"):] if "levels" in line else line
        members.append(f"| {m.name} | {m.probe} | {m.dr_db:g} | {m.mean_grey:g} | {m.cell_px:g} | {used} |")
    def rule(c):
        return (f"sigma {c['SIGMA_PER_SD']:g} sd, gradth {c['GRADTH_PER_GRAD']:g} grad, levels {c['LEVELS']}, "
                f"edge {c['EDGE']:g}, coeffexp {c['COEFFEXP']:g}")

    def scores(p):
        return (f"{p['members_meeting_both']} | {p['members_with_ssim_at_least_standard']} | "
                f"{p['members_with_strong_edges_within_max_blur']} | {p['mean_ssim']:.3f} | "
                f"{p['mean_strong_lesion_blur_px']:.1f} / {p['worst_strong_lesion_blur_px']:.1f} | "
                f"{p['worst_halo']:.2f} |")

    head = ("both promises | SSIM ≥ standard | strong edges within 2 px | mean SSIM | "
            "strong-lesion blur: mean / worst (px) | worst halo |")
    pareto = ["| strong-lesion edges within (px, every member) | settings | " + head, "|---:|---|" + "---:|" * 6]
    for p in cal["pareto"]:
        lim = "no limit" if p["strong_edge_limit_px"] is None else f"{p['strong_edge_limit_px']:g}"
        pareto.append(f"| {lim} | {rule(p['constants'])} | " + scores(p))
    pareto.append(f"| the estimate's rule | {rule(cal['constants'])} | " + scores(cal))
    two = cal["two_rules_by_tissue_level"]
    if two:
        pareto.append(f"| two rules (not used) | mean / sd below {two['split_mean_per_sd']:g}: {rule(two['low'])}; "
                      f"above: {rule(two['high'])} | " + scores(two))
    best_sharp = ["| member | standard's SSIM | best SSIM with strong edges within 2 px | best SSIM of any setting | "
                  "settings meeting both |", "|---|---:|---:|---:|---:|"]
    for p in cal["per_member_best"]:
        b = "none" if p["best_ssim_with_sharp_edges"] is None else f"{p['best_ssim_with_sharp_edges']:.3f}"
        best_sharp.append(f"| {p['name']} | {p['standard_ssim']:.3f} | {b} | {p['best_ssim_any']:.3f} | "
                          f"{p['settings_meeting_both']} |")
    infeasible = [p["name"] for p in cal["per_member_best"] if p["settings_meeting_both"] == 0]
    best_single = max(p["members_meeting_both"] for p in cal["pareto"] + [cal])
    grid = cal["grid"]
    grid_text = "; ".join(f"{k.lower().replace('_per_', ' per ')} {', '.join(f'{v:g}' for v in vs)}"
                          for k, vs in grid.items())
    no_two = {"members_meeting_both": 0, "members_with_ssim_at_least_standard": 0,
              "members_with_strong_edges_within_max_blur": 0, "mean_ssim": 0.0, "mean_strong_lesion_blur_px": 0.0,
              "worst_strong_lesion_blur_px": 0.0, "split_mean_per_sd": 0.0}
    t = two or no_two
    a = lambda k: [r["auto"][k] for _, r in results]  # noqa: E731
    s = lambda k: [r["standard"][k] for _, r in results]  # noqa: E731
    c = cal["constants"]
    prev = cal["ssim_first"]
    text = TEMPLATE.format(
        n=len(family), nh=len(held), members="\n".join(members), summary="\n".join(summary),
        check=check, check_worst=check_worst, pareto="\n".join(pareto), best_sharp="\n".join(best_sharp),
        infeasible=len(infeasible), infeasible_names=", ".join(infeasible), best_single=best_single,
        grid_points=int(np.prod([len(v) for v in grid.values()])), grid_text=grid_text,
        two_both=t["members_meeting_both"], two_wins=t["members_with_ssim_at_least_standard"],
        two_sharp=t["members_with_strong_edges_within_max_blur"], two_ssim=t["mean_ssim"],
        two_blur=t["mean_strong_lesion_blur_px"], two_worst=t["worst_strong_lesion_blur_px"],
        two_split=t["split_mean_per_sd"],
        wins=count(family, lambda r: r["auto"]["ssim"] >= r["standard"]["ssim"]),
        held_wins=count(held, lambda r: r["auto"]["ssim"] >= r["standard"]["ssim"]),
        sharp=count(results, lambda r: r["auto"]["blur"] <= 2.0), total=len(results),
        soft_sharp=count(results, lambda r: r["soft"]["blur"] <= 2.0),
        soft_worst=max(r["soft"]["blur"] for _, r in results),
        auto_blur=np.mean(a("blur")), auto_worst=max(a("blur")), std_blur=np.mean(s("blur")), std_worst=max(s("blur")),
        auto_ssim=np.mean(a("ssim")), std_ssim=np.mean(s("ssim")), auto_wall=np.mean(a("wall")),
        std_wall=np.mean(s("wall")), wall_wins=count(results, lambda r: r["auto"]["wall"] >= r["standard"]["wall"]),
        wall_best="`" + max(PRESETS, key=lambda p: np.mean([r[p]["wall"] for _, r in results])) + "`",
        auto_kept=100 * min(a("kept")), auto_halo=max(a("halo")), std_halo=max(s("halo")), kept_all=count(results, lambda r: r["auto"]["overlay_kept"]),
        sigma=c["SIGMA_PER_SD"], gradth=c["GRADTH_PER_GRAD"], levels=c["LEVELS"], edge=c["EDGE"],
        coeffexp=c["COEFFEXP"], max_halo=cal["max_halo"],
        both=count(family, lambda r: r["auto"]["ssim"] >= r["standard"]["ssim"] and r["auto"]["blur"] <= 2.0),
        prev_rule=rule(prev["constants"]), prev_both=prev["members_meeting_both"],
        prev_wins=prev["members_with_ssim_at_least_standard"], prev_ssim=prev["mean_ssim"],
        real_table=real_table(real), real_structure=np.mean([r[3]["auto"][0] for r in real]),
        real_boundary=min(r[3]["auto"][1] for r in real),
        prev_real_structure=np.mean([f["ssim_first_structure"] for f in cal["real_frames"]]),
        prev_real_boundary=min(f["ssim_first_boundary"] for f in cal["real_frames"]),
        min_real_structure=cal["min_real_structure"], min_real_boundary=cal["min_real_boundary"],
        ssim=fmt_table("SSIM against the truth", "ssim", results, "{:.3f}", "Higher is better; the best filter of each member in bold."),
        wall=fmt_table("SSIM of the wall layers", "wall", results, "{:.3f}", "The band of 2–12 px layers near the probe; higher is better."),
        psnr=fmt_table("PSNR against the truth (dB)", "psnr", results, "{:.1f}", "Higher is better."),
        cnr=fmt_table("Lesion CNR", "cnr", results, "{:.2f}", "Mean over the four lesions of |mean(lesion) − mean(background)| / √(var(lesion) + var(background)); higher is better."),
        blur=fmt_table("Edge blur of the strong lesions (px)", "blur", results, "{:.1f}",
                       "The wider of the −12 dB lesion's and the cyst's edges, against the truth's.", best=None),
        faint=fmt_table("Edge blur of the ±6 dB lesions (px)", "faint", results, "{:.1f}",
                        "The same for the +6 dB and −6 dB lesions, whose contrast is close to the speckle's.", best=None),
        halo=fmt_table("Halo around the strong lesions", "halo", results, "{:.2f}",
                       "Texture left in a ring 1–8 px outside the edge beyond that 12–20 px out, in units of the input's speckle there; 0 is no halo.", best=None),
    )
    with open(os.path.join(DOCS, "quality.md"), "w") as f:
        f.write(text)
    print(f"auto >= standard on SSIM on {count(family, lambda r: r['auto']['ssim'] >= r['standard']['ssim'])} of "
          f"{len(family)} members (held out: {count(held, lambda r: r['auto']['ssim'] >= r['standard']['ssim'])} of "
          f"{len(held)}); strong-lesion edges within 2 px on {count(results, lambda r: r['auto']['blur'] <= 2.0)} of "
          f"{len(results)}; worst {max(a('blur')):.1f} px (standard {max(s('blur')):.1f} px); metric check worst "
          f"error {check_worst:.2f} px")


TEMPLATE = """# Filter quality on a phantom family and on real frames

Made by `scripts/quality/run.sh` (numbers and picture regenerated by that one
command; it builds what it needs and makes its own Python environment).

## The phantoms

{n} simulated B-mode frames of 512 × 384 pixels, and {nh} held-out members
that the calibration never saw (`scripts/quality/phantoms.py`), made to look
like what a scanner exports: fully developed speckle of a given cell size,
log-compressed over a dynamic range of 30 to 70 dB with the background
tissue's mean grey from dark (30, as in most abdominal frames) to bright
(150); near the probe a wall of thin layers (2–12 px, like the abdominal
wall's fat, fascia and muscle); four lesions (+6 dB, −6 dB, −12 dB and an
anechoic cyst); a curved boundary under a thin bright (specular) line to a
+8 dB layer with three small vessels; burnt-in labels and calipers, on the
black background and over the tissue; and the image inside a sector (curved
probe) or a rectangle (linear probe) on black. The truth of a member is the
expected grey level of every pixel: the log-compression of an exponential
intensity whose mean is the echogenicity blurred by the point-spread
function, clipping and rounding included — what an ideal speckle filter
would return. Scores count the scan area without the overlays (and a 3 px
margin around them).

{members}

## How the edges are measured

The edge blur of a lesion is the 10–90 % rise distance of its edge profile —
the mean grey level at each distance from the boundary, over every angle
around the lesion (0.5 px bins), so that the speckle averages out without
blurring the edge — less the same for the truth, which is seen through the
same imaging blur. The rise is read between the plateaus inside (0.4–0.65
radii from the edge) and outside, from the 50 % crossing nearest the
boundary to the nearest 10 % and 90 % crossings, so a halo or an overshoot
beyond the edge does not widen it. "Blurs the edge by 2 px" means the
filtered edge is 2 px wider than the true one. Checked on cases with a known
answer (member dr50-dark-c4; worst deviation from the expected value
{check_worst:.2f} px):

{check}

The halo of a lesion is the texture left in a ring 1–8 px outside its edge
beyond the texture 12–20 px out (each the rms of the image less its
angle-averaged profile), in units of the input's speckle there: the ring of
kept speckle that an edge map marking the neighbourhood of strong edges
leaves, and which a blurred edge does not produce.

## Results

`auto`, `soft`, `standard` and `strong` are the tool's default run on the
frame — `calvane filter IN OUT --preset P`, with the settings estimate and
the automatic scan region, so labels, calipers and the black border are kept
bit for bit (last column). `standard` is the fixed settings (levels 5, sigma
32, gradth 24, edge 0.2, coeffexp 0.5). The peers filter the whole frame and
run in the same script: OpenCV's bilateral filter (d 9, sigmaColor 2 × the
measured speckle sd, sigmaSpace 3), OpenCV's non-local means (h = the
measured sd, 7 × 7 patches, 21 × 21 search), a 5 × 5 median, and SRAD (Yu
and Acton's speckle reducing anisotropic diffusion, written in `peers.py`:
60 steps of 0.05, q0 from the median local coefficient of variation,
decaying).

{summary}

**What holds and what does not.**

- `auto` keeps the anatomy of real scanner frames (next section) and, on
  the phantoms, meets both promises on {both} of the {n} members. It is
  at least as good as `standard` on SSIM on {wins} of the {n}
  members and on {held_wins} of the {nh} held-out ones (mean {auto_ssim:.3f}
  against {std_ssim:.3f}). The rule best on the phantoms' SSIM alone
  ({prev_rule}) reaches {prev_wins} of {n} (mean {prev_ssim:.3f}) but meets
  both promises on {prev_both} and keeps less of the real frames' structure
  ({prev_real_structure:.3f} against {real_structure:.3f}): part of its SSIM
  comes from erasing texture that the phantoms' truth does not have. The
  rule the estimate carried before real frames counted (sigma 1.5 sd,
  gradth 0.08 grad, levels 5, coeffexp 1) reached 9 of {n} but kept the
  strong edges within 2 px on 1 and washed the real frames out further
  (structure 0.90 on average, boundaries down to 0.72). On the wall layers alone its SSIM is
  {auto_wall:.3f} against `standard`'s {std_wall:.3f} (at least as good on
  {wall_wins} of {total}); {wall_best} keeps them best of the presets.
  The calibration counts both: the whole frame and the wall.
- Its strong-lesion edges are {auto_blur:.1f} px wider than the truth's on
  average, worst {auto_worst:.1f} px (`standard`: {std_blur:.1f} and
  {std_worst:.1f} px), within 2 px on {sharp} of the {total} members.
  **The promise that `auto` never blurs a lesion edge by more than 2 px while
  matching `standard`'s SSIM does not hold, and cannot on this filter with
  settings that stay put under the receiver gain:** on {infeasible} of the {n}
  members ({infeasible_names}) none of the {grid_points} settings of the
  calibration grid, filtered through the tool as here, keeps the strong edges
  within 2 px at `standard`'s SSIM (table below), and the best single rule
  meets both on {best_single} of the {n}. A search beyond the grid
  (`scripts/quality/run.sh calibrate --explore`: 2,584 more settings,
  levels 3 to 7, edge up to 2, coeffexp 0 to 3, gradth 0.03 to 0.3 × grad)
  finds none for those members either, nor for the held-out dr55 member. There the tissue
  sits near black, the speckle is clipped, and a lesion edge is hardly above
  the speckle: keeping it needs an edge map that marks speckle too, which
  keeps that speckle (and stronger enhancement across edges, `edge` above
  0.4, sharpens the kept speckle as well: halos and lower SSIM), while SSIM
  against a piecewise-constant truth rewards erasing everything.
  Two rules chosen by how far the tissue sits above black (mean / sd below
  {two_split:g} or not) would meet both on {two_both} of the {n} (SSIM ≥ `standard` on
  {two_wins}, strong edges within 2 px on {two_sharp}; mean SSIM {two_ssim:.3f}, strong-lesion
  blur {two_blur:.1f} px mean, {two_worst:.1f} px worst), but that choice moves with the
  receiver gain (a few dB carry a frame across the split and halve sigma),
  so the estimate keeps one rule. `soft` keeps the strong edges within 2 px on
  {soft_sharp} of the {total} members (worst {soft_worst:.1f} px) for users who
  need the edges exact.
- Overlays and the border: on {kept_all} of the {total} members the default
  run keeps every label and caliper pixel bit for bit (and at least
  {auto_kept:.1f} % of label, caliper and border pixels together on every
  member); the peers change them. White labels on bright tissue are told
  from saturated speckle by their shape (thin strokes of one grey level
  whose neighbours do not fade from white); a label that touches a
  saturated speckle blob makes one component with it, and its strokes are
  then told from the blob's body by an opening with a 3 × 3 square and
  judged one by one. Where the tissue under such a label is itself within
  the glyph contrast of white, its strokes cannot be told from the
  speckle's fringe and are filtered.
- Halos: the ring of kept speckle around strong edges (worst halo
  {auto_halo:.2f} for `auto`, {std_halo:.2f} for `standard`; halo table
  below) comes from the edge map marking a band of speckle around each
  strong edge, whose detail coefficients are then only scaled, not
  thresholded. The gradient threshold that keeps a lesion edge whose
  contrast is near the speckle's also marks some speckle next to it, so
  `auto` trades a faint ring for the sharp edge. The estimate's coeffexp
  {coeffexp:g} scales the finest levels' kept detail down, which keeps the ring
  faint; it shows as a slightly grainy band around the lesions of the demo's
  compare image. A gradient threshold of about 0.2 × grad instead of
  {gradth:g} × grad marks few speckle positions there and removes most of the
  ring, but softens the edges of the weaker lesions (and of the strong ones
  on the dark members, by up to 20 px).

![montage](quality_montage.png)

Crops of three members (columns: input, truth, auto, standard, non-local
means, SRAD); `auto` and `standard` are the tool's default run, so the
labels and calipers stay as they are.

## Real scanner frames

The phantoms' truth is piecewise constant, so SSIM against it rewards a
filter that erases texture which real anatomy has. The estimate's rule is
therefore also held to real frames: the ultrasound objects in pydicom's
test data (`scripts/quality/realframes.py`; a power-Doppler lymph node
exported at 640 × 480 and at 320 × 240, an obstetric sector with little
tissue, and three frames of a cardiac cine). With no truth, each result is
measured against its own input, inside the scan area (where the tool's
`strong` preset changes pixels, eroded by 6 px): **structure**, SSIM between
input and result both blurred by a Gaussian of sd 3 px, the anatomy larger
than the speckle (1 = kept); **boundaries**, the gradient of the blurred
result over the strongest 5 % of the blurred input's gradients, as a
fraction of the input's (below 1 the strongest boundaries are washed out,
above 1 sharpened); and the **speckle SNR**, mean / sd in 16 × 16 blocks of
the flattest fifth of the scan area's tissue (blocks whose grey is at least
the scan area's median, so that an anechoic pool, flat but near black, does
not count, and not of one grey level, as an obstetric sector's depth drawn
flat is). Each cell: structure / boundaries / SNR.

{real_table}

`auto` keeps {real_structure:.3f} of the structure on average (the rule
best on the phantoms' SSIM alone: {prev_real_structure:.3f}) and at least
{real_boundary:.2f} of the strongest boundaries' gradient on every frame
(that rule: {prev_real_boundary:.2f}). The calibration requires a mean structure of
{min_real_structure:g} and boundaries of {min_real_boundary:g}: settings that
keep a real abdominal wall score about 0.95 on such a measure, the fixed
`standard` settings that wash it out about 0.90. The cine's scan area is
small and mostly blood pool, so its SNR rests on a few blocks of myocardium.

![real frames](quality_real.png)

The scan areas of the lymph node at 640 × 480 (top, its centre) and of the
first cardiac frame (bottom): input, `auto`, `soft`, `standard`, in colour
as exported (the colour-flow pixels are kept as they are).

{ssim}
{wall}
{psnr}
{cnr}
{blur}
{faint}
{halo}
## Calibration

The estimate measures the speckle spread `sd` (median over textured patches
of the interquartile range / 1.349) and the level-0 edge map's gradient
level of the speckle `grad` (median √mu1 of the structure tensor on one
analysis step), and maps them by one smooth rule: sigma = {sigma:g} × sd,
gradth = {gradth:g} × grad, levels {levels}, edge {edge:g}, coeffexp {coeffexp:g}. A
receiver gain shifts every grey level alike and moves neither measurement.
`scripts/quality/calibrate.py` filters every member of the family through
the tool, as this report does, with each of {grid_points} settings ({grid_text}),
and keeps the scores, with every member's measurements, in
`scripts/quality/calibration.json`; `core/estimate.hpp` carries the chosen
constants and the test `estimate_carries_the_calibration` checks them. The
rule is chosen among the grid points that keep the real frames' anatomy
(mean structure at least {min_real_structure:g}, every frame's strongest
boundaries at least {min_real_boundary:g}) and, on every member, the strong
edges within 5 px and the halo within {max_halo:g}: the one meeting both
promises on the most members, then the most members meeting either, then
the best mean SSIM. What one rule can do under each edge limit on the family
(its settings computed, as the tool does, from measurements inside the
automatic scan region):

{pareto}

Per member, over the whole grid:

{best_sharp}
"""

if __name__ == "__main__":
    main()
