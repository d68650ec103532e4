"""Quality measures of a filtered phantom against its truth."""
import numpy as np


def eval_mask(ph, margin=3):
    """Pixels scored: the scan area but the burnt-in overlays and a margin
    around them."""
    from scipy.ndimage import binary_dilation
    return ph.scan & ~binary_dilation(ph.overlay, iterations=margin)


def ssims(ph, img, masks):
    """Mean SSIM against the truth over each mask, from one SSIM map."""
    from skimage.metrics import structural_similarity
    _, full = structural_similarity(ph.truth, img.astype(np.float64), data_range=255.0, full=True,
                                    gaussian_weights=True, sigma=1.5, use_sample_covariance=False)
    return [float(full[m].mean()) for m in masks]


def ssim(ph, img, mask=None):
    return ssims(ph, img, [eval_mask(ph) if mask is None else mask])[0]


def wall_mask(ph):
    """The scored pixels of the layered wall near the probe (2 to 12 px
    layers): where a filter that erases fine anatomy loses."""
    h, w = ph.image.shape
    yc, xc = np.mgrid[0:h, 0:w] + 0.5
    l = ph.layout
    yw = yc - l.wall_tilt * (xc - 0.5 * w)
    top = min(t for t, _, _ in l.wall)
    bottom = max(t + d for t, d, _ in l.wall)
    return (yw >= top - 4) & (yw < bottom + 4) & eval_mask(ph)


def wall_ssim(ph, img):
    return ssim(ph, img, wall_mask(ph))


def psnr(ph, img, mask=None):
    m = eval_mask(ph) if mask is None else mask
    mse = np.mean((img.astype(np.float64)[m] - ph.truth[m]) ** 2)
    return float(10 * np.log10(255.0 ** 2 / max(mse, 1e-12)))


def _lesion_regions(ph, les):
    h, w = ph.image.shape
    yc, xc = np.mgrid[0:h, 0:w] + 0.5
    r = np.hypot(xc - les.cx, yc - les.cy)
    ok = eval_mask(ph)
    core = (r < 0.7 * les.r) & ok
    ring = (r > 1.3 * les.r) & (r < 1.9 * les.r) & (ph.echo_db == 0) & ok
    return r, core, ring, ok


def cnr(ph, img, les):
    _, core, ring, _ = _lesion_regions(ph, les)
    a, b = img[core].astype(np.float64), img[ring].astype(np.float64)
    return float(abs(a.mean() - b.mean()) / np.sqrt(a.var() + b.var() + 1e-12))


BIN_PX = 0.5  # radial bin of the edge profiles
PLATEAU = (0.4, 0.65)  # plateaus of a lesion's edge profile: this far from the edge, in radii


def edge_profile(ph, img, les):
    """The lesion's edge spread function: the mean grey level of the scored
    pixels at each distance d = r - R from its boundary (bins of BIN_PX),
    over every angle, for |d| up to the outer plateau. Averaging over the
    circle takes the speckle out of the profile without blurring it."""
    r, _, _, ok = _lesion_regions(ph, les)
    span = PLATEAU[1] * les.r
    sel = (np.abs(r - les.r) <= span) & ok
    idx = np.round((r[sel] - les.r) / BIN_PX).astype(np.int64)
    n = int(np.ceil(span / BIN_PX))
    idx += n
    sums = np.bincount(idx, img[sel].astype(np.float64), minlength=2 * n + 1)
    counts = np.bincount(idx, minlength=2 * n + 1)
    d = (np.arange(2 * n + 1) - n) * BIN_PX
    have = counts > 0
    return d[have], sums[have] / counts[have]


def rise_width(d, prof, radius):
    """10-90 % rise distance (px) of an edge profile: the levels are the
    plateaus inside (d in -PLATEAU x radius) and outside; from the 50 %
    crossing nearest the boundary, the nearest 10 % crossing on the inner
    side and the nearest 90 % crossing on the outer side, each interpolated
    linearly between bins. A halo or an overshoot beyond the crossings does
    not count; nan when the profile has no step (plateaus within 1 grey)."""
    lo, hi = PLATEAU[0] * radius, PLATEAU[1] * radius
    inner = prof[(d <= -lo) & (d >= -hi)].mean()
    outer = prof[(d >= lo) & (d <= hi)].mean()
    if abs(outer - inner) < 1.0:
        return float("nan")
    p = (prof - inner) / (outer - inner)

    def crossing(level, start, step):
        # First bin from `start` walking by `step` where p passes `level`;
        # interpolated position.
        i = start
        while 0 <= i + step < len(p):
            a, b = p[i], p[i + step]
            if (a - level) * (b - level) <= 0 and a != b:
                return d[i] + (level - a) / (b - a) * (d[i + step] - d[i])
            i += step
        return d[0] if step < 0 else d[-1]

    # The 50 % crossings; the one nearest the true boundary.
    c = [i for i in range(len(p) - 1) if (p[i] - 0.5) * (p[i + 1] - 0.5) <= 0 and p[i] != p[i + 1]]
    if not c:
        return float("nan")
    i50 = min(c, key=lambda i: abs(d[i]))
    return float(crossing(0.9, i50, 1) - crossing(0.1, i50 + 1, -1))


def edge_width(ph, img, les):
    """10-90 % width (px) of the lesion's angle-averaged radial edge profile."""
    d, prof = edge_profile(ph, img, les)
    return rise_width(d, prof, les.r)


def edge_blur(ph, img, les):
    """How much wider the filtered edge is than the true one, in px: the
    truth is the noise-free frame seen through the same point-spread
    function, so the imaging's own blur cancels."""
    return edge_width(ph, img, les) - edge_width(ph, ph.truth, les)


HALO_NEAR = (1.0, 8.0)   # px outside the boundary: where a halo shows
HALO_FAR = (12.0, 20.0)  # px outside: the same tissue, away from the edge


def _texture_rms(ph, img, les):
    """rms of the image minus its angle-averaged profile in the near and the
    far ring outside the lesion."""
    r, _, _, ok = _lesion_regions(ph, les)
    d = r - les.r
    sel = (d >= HALO_NEAR[0]) & (d <= HALO_FAR[1]) & ok & (ph.echo_db == 0)
    idx = np.round(d[sel] / BIN_PX).astype(np.int64)
    v = img[sel].astype(np.float64)
    prof = np.bincount(idx, v) / np.maximum(np.bincount(idx), 1)
    res = v - prof[idx]
    near = d[sel] <= HALO_NEAR[1]
    far = d[sel] >= HALO_FAR[0]
    return np.sqrt(np.mean(res[near] ** 2)), np.sqrt(np.mean(res[far] ** 2))


def halo(ph, img, les):
    """Texture left next to the lesion's edge beyond the texture a little
    further out, as a fraction of the input's speckle there: the rms of the
    image minus its angle-averaged profile in a ring just outside the
    boundary, less the same in a ring further out, over the input's rms in
    that far ring. An edge map that keeps the speckle around strong edges
    leaves a ring of speckle (a halo) and gives well above 0; a blurred edge
    does not count, the profile takes it out."""
    near, far = _texture_rms(ph, img, les)
    return float((near - far) / max(_texture_rms(ph, ph.image, les)[1], 1e-6))


# Lesions of at least this contrast (the -12 dB lesion and the cyst) are the
# ones whose edges a speckle filter can be held to; the +-6 dB lesions have a
# contrast-to-noise ratio near 1 before filtering on most members.
STRONG_DB = 12.0


def strong(les):
    return abs(les.db) >= STRONG_DB


def blurs(ph, img, truth_widths):
    """Edge blur (px) of every lesion, given the truth's widths."""
    return [edge_width(ph, img, l) - t for l, t in zip(ph.layout.lesions, truth_widths)]
