"""The quality report: docs/quality.md and docs/quality_montage.png.

Every member of the phantom family (phantoms.py) is filtered by libcalvane
with the settings of each preset (auto: the estimate; soft, standard,
strong) and by the peers (peers.py), and scored against its truth: SSIM and
PSNR over every pixel but the burnt-in overlays, the contrast-to-noise
ratio of the lesions, and how much wider their edges are than the truth's.

    scripts/quality/run.sh            # builds what is missing, then this
"""
import multiprocessing as mp
import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calvane_lib  # noqa: E402
import common  # noqa: E402
import metrics  # noqa: E402
import peers  # noqa: E402
import phantoms  # noqa: E402

PRESETS = ["auto", "soft", "standard", "strong"]
METHODS = ["input"] + PRESETS + list(peers.PEERS)
MONTAGE_MEMBERS = ["dr30-dark-c2", "dr50-mid-c6", "dr70-bright-c4"]
MONTAGE_METHODS = ["input", "truth", "auto", "standard", "non-local means", "SRAD"]
DOCS = os.path.join(common.ROOT, "docs")

_lib = None


def _init():
    global _lib
    warnings.simplefilter("ignore")
    _lib = calvane_lib.Lib(common.LIB)


def _member(mi):
    member = phantoms.FAMILY[mi]
    ph = phantoms.make(member)
    probe = common.probe([ph.image])[0]
    sd = probe["measured"]["sd"]
    out = {"input": ph.image}
    for p in PRESETS:
        out[p] = _lib.filter(ph.image, calvane_lib.Settings(*probe[p]))
    for name, fn in peers.PEERS.items():
        out[name] = fn(ph.image, sd)
    truth_w = [metrics.edge_width(ph, ph.truth, l) for l in ph.layout.lesions]
    rows = {}
    for name, img in out.items():
        blur = metrics.blurs(ph, img, truth_w)
        rows[name] = {
            "ssim": metrics.ssim(ph, img),
            "psnr": metrics.psnr(ph, img),
            "cnr": float(np.mean([metrics.cnr(ph, img, l) for l in ph.layout.lesions])),
            "blur": float(max(b for l, b in zip(ph.layout.lesions, blur) if metrics.strong(l))),
            "faint": float(max(b for l, b in zip(ph.layout.lesions, blur) if not metrics.strong(l))),
        }
    keep = None
    if member.name in MONTAGE_MEMBERS:
        keep = {k: out[k] for k in MONTAGE_METHODS if k in out}
        keep["truth"] = np.clip(np.round(ph.truth), 0, 255).astype(np.uint8)
    return mi, probe, rows, keep


def _label(img, text):
    import cv2
    band = np.zeros((18, img.shape[1]), np.uint8)
    cv2.putText(band, text, (4, 13), cv2.FONT_HERSHEY_SIMPLEX, 0.45, 255, 1, cv2.LINE_AA)
    return np.vstack([band, img])


def montage(images):
    import cv2
    rows = []
    h, w = phantoms.HEIGHT, phantoms.WIDTH
    y0, x0, ch, cw = h // 8, w // 16, h // 2, w // 2  # the lesions and the boundary
    for name in MONTAGE_MEMBERS:
        tiles = []
        for m in MONTAGE_METHODS:
            crop = images[name][m][y0:y0 + ch, x0:x0 + cw]
            tiles.append(_label(crop, f"{m}" if m != "input" else f"{name}"))
            tiles.append(np.full((ch + 18, 4), 255, np.uint8))
        rows.append(np.hstack(tiles[:-1]))
        rows.append(np.full((4, rows[-1].shape[1]), 255, np.uint8))
    cv2.imwrite(os.path.join(DOCS, "quality_montage.png"), np.vstack(rows[:-1]))


def fmt_table(title, key, results, fmt, note):
    lines = [f"### {title}", "", note, "", "| member | " + " | ".join(METHODS) + " |",
             "|---|" + "---:|" * len(METHODS)]
    for name, rows in results:
        best = max(METHODS[1:], key=lambda m: rows[m][key]) if key != "blur" else None
        cells = []
        for m in METHODS:
            v = fmt.format(rows[m][key])
            cells.append(f"**{v}**" if m == best else v)
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def main():
    os.makedirs(DOCS, exist_ok=True)
    with mp.Pool(min(6, os.cpu_count() or 1), initializer=_init) as pool:
        out = sorted(pool.map(_member, range(len(phantoms.FAMILY))), key=lambda o: o[0])
    results = [(phantoms.FAMILY[o[0]].name, o[2]) for o in out]
    montage({phantoms.FAMILY[o[0]].name: o[3] for o in out if o[3] is not None})

    wins = sum(r["auto"]["ssim"] >= r["standard"]["ssim"] for _, r in results)
    kept = sum(r["auto"]["blur"] <= 2.0 for _, r in results)
    summary = ["| method | mean SSIM | mean PSNR (dB) | mean lesion CNR | edge blur, strong lesions: mean / worst (px) | "
               "edge blur, ±6 dB lesions: mean / worst (px) | members with SSIM ≥ standard |",
               "|---|---:|---:|---:|---:|---:|---:|"]
    for m in METHODS:
        col = lambda k: [r[m][k] for _, r in results]  # noqa: E731
        summary.append(
            f"| {m} | {np.mean(col('ssim')):.3f} | {np.mean(col('psnr')):.1f} | {np.mean(col('cnr')):.2f} | "
            f"{np.mean(col('blur')):.1f} / {max(col('blur')):.1f} | {np.mean(col('faint')):.1f} / {max(col('faint')):.1f} | "
            f"{sum(r[m]['ssim'] >= r['standard']['ssim'] for _, r in results)} of {len(results)} |")
    members = ["| member | dynamic range (dB) | tissue mean | speckle cell (px) | measured sd | auto settings |",
               "|---|---:|---:|---:|---:|---|"]
    for o in out:
        m = phantoms.FAMILY[o[0]]
        a = o[1]["auto"]
        members.append(f"| {m.name} | {m.dr_db:g} | {m.mean_grey:g} | {m.cell_px:g} | "
                       f"{o[1]['measured']['sd']:.1f} | levels {a[0]}, sigma {a[1]:.1f}, gradth {a[2]}, "
                       f"edge {a[3]:g}, coeffexp {a[4]:g} |")
    auto_blur = [r["auto"]["blur"] for _, r in results]
    auto_faint = [r["auto"]["faint"] for _, r in results]
    std_blur = [r["standard"]["blur"] for _, r in results]
    text = TEMPLATE.format(
        n=len(results), wins=wins, kept=kept, summary="\n".join(summary), members="\n".join(members),
        auto_blur=np.mean(auto_blur), auto_worst=max(auto_blur), std_blur=np.mean(std_blur), std_worst=max(std_blur),
        auto_faint=np.mean(auto_faint), auto_faint_worst=max(auto_faint),
        ssim=fmt_table("SSIM against the truth", "ssim", results, "{:.3f}", "Higher is better; the best filter of each member in bold."),
        psnr=fmt_table("PSNR against the truth (dB)", "psnr", results, "{:.1f}", "Higher is better."),
        cnr=fmt_table("Lesion CNR", "cnr", results, "{:.2f}", "Mean over the four lesions of |mean(lesion) − mean(background)| / √(var(lesion) + var(background)); higher is better."),
        blur=fmt_table("Edge blur of the strong lesions (px)", "blur", results, "{:.1f}",
                       "The wider of the −12 dB lesion's and the cyst's edges: 10–90 % width of the angle-averaged radial profile, minus the truth's width of the same edge."),
        faint=fmt_table("Edge blur of the ±6 dB lesions (px)", "faint", results, "{:.1f}",
                        "The same for the +6 dB and −6 dB lesions, whose contrast is close to the speckle's."),
    )
    with open(os.path.join(DOCS, "quality.md"), "w") as f:
        f.write(text)
    print(f"auto >= standard on SSIM on {wins} of {len(results)} members; strong-lesion edges within 2 px on {kept}; "
          f"worst strong-lesion blur {max(auto_blur):.1f} px (standard {max(std_blur):.1f} px)")


TEMPLATE = """# Filter quality on a phantom family

Made by `scripts/quality/run.sh` (numbers and picture regenerated by that one
command; it builds what it needs and makes its own Python environment).

## The phantoms

{n} simulated B-mode frames of 512 × 384 pixels (`scripts/quality/phantoms.py`):
fully developed speckle of a given cell size, log-compressed over a dynamic
range of 30 to 70 dB with the background tissue's mean grey from dark (30)
to bright (150); four lesions (+6 dB, −6 dB, −12 dB and an anechoic cyst), a
curved boundary to a +8 dB layer, and burnt-in white labels and calipers.
The truth of a member is the expected grey level of every pixel: the
log-compression of an exponential intensity whose mean is the echogenicity
blurred by the point-spread function, clipping and rounding included — what
an ideal speckle filter would return. Overlay pixels (with a 3 px margin)
are left out of every score.

{members}

## Results

Every method filters the whole frame (the tool's scan region, which would
keep the labels and calipers as they are, is left out here; its promises
are checked by the test suite). `auto` is the settings estimate of
`libcalvane` (`calvane_estimate_settings`),
`soft` and `strong` scale it down and up, `standard` is the fixed settings
(levels 5, sigma 32, gradth 24, edge 0.2, coeffexp 0.5). The peers run in the
same script: OpenCV's bilateral filter (d 9, sigmaColor 2 × the measured
speckle sd, sigmaSpace 3), OpenCV's non-local means (h = the measured sd,
7 × 7 patches, 21 × 21 search), a 5 × 5 median, and SRAD (Yu and Acton's
speckle reducing anisotropic diffusion, written in `peers.py`: 60 steps of
0.05, q0 from the median local coefficient of variation, decaying).

{summary}

**What holds and what does not.** `auto` is at least as good as `standard`
on SSIM on {wins} of the {n} members. Its lesion edges are much sharper than
`standard`'s — strong lesions (−12 dB and the cyst) {auto_blur:.1f} px wider
than the truth on average, worst {auto_worst:.1f} px, against {std_blur:.1f} and
{std_worst:.1f} px — but they are within 2 px of the truth on only {kept} of the {n}
members, and the ±6 dB lesions' edges are {auto_faint:.1f} px wider on average
(worst {auto_faint_worst:.1f} px). **The requirement that `auto` never blur a lesion
edge by more than 2 px while matching `standard`'s SSIM does not hold, and no
setting of this filter meets it on this family:** SSIM against a
piecewise-constant truth rewards smoothing, and the ±6 dB lesions have a
contrast close to the speckle's, so every setting that removes the speckle
also spreads their edges. The only settings that keep every edge within
2 px do it by having the edge map mark most of the speckle as edges, which
keeps it and sharpens it into streaks (SSIM well below `standard`'s, and a
picture nobody would want). The calibration therefore keeps the edge map
above the speckle (a floor on `gradth`) and trades SSIM against the strong
lesions' edge blur (`scripts/quality/calibrate.py`); `soft` keeps more edge
and more speckle, `strong` the reverse.

![montage](quality_montage.png)

Crops of three members (columns: input, truth, auto, standard, non-local
means, SRAD).

{ssim}
{psnr}
{cnr}
{blur}
{faint}
## Calibration

`scripts/quality/calibrate.py` searched the constants of the estimate's
mapping on the same family (each candidate filters every member with the
settings it maps that member's measurements to) and keeps the result, with
every member's measurements and scores, in
`scripts/quality/calibration.json`; `core/estimate.hpp` carries the same
numbers and the test `estimate_carries_the_calibration` checks them. The
rule: a gradient threshold of at least 0.2 × the speckle's gradient level
(so that the edge map leaves the speckle alone), then the best mean SSIM
less 0.005 per px of mean strong-lesion edge blur, then the smallest sigma
within 0.01 of that score — the phantoms' truth is piecewise constant and
rewards erasing all texture, which real tissue does not.
"""

if __name__ == "__main__":
    main()
