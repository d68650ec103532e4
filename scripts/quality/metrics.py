"""Quality measures of a filtered phantom against its truth."""
import numpy as np
from scipy.optimize import curve_fit
from scipy.special import erf


def eval_mask(ph, margin=3):
    """Pixels scored: all but the burnt-in overlays and a margin around them."""
    from scipy.ndimage import binary_dilation
    return ~binary_dilation(ph.overlay, iterations=margin)


def ssim(ph, img, mask=None):
    from skimage.metrics import structural_similarity
    m = eval_mask(ph) if mask is None else mask
    _, full = structural_similarity(ph.truth, img.astype(np.float64), data_range=255.0, full=True,
                                    gaussian_weights=True, sigma=1.5, use_sample_covariance=False)
    return float(full[m].mean())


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


def _step(r, a, b, r0, s):
    return a + b * 0.5 * (1 + erf((r - r0) / (np.sqrt(2) * s)))


def edge_width(ph, img, les, span=14.0):
    """10-90 % width (px) of the lesion's radial edge profile, averaged over angles."""
    r, _, _, ok = _lesion_regions(ph, les)
    sel = (np.abs(r - les.r) < span) & ok
    bins = np.round((r[sel] - les.r) * 2) / 2
    vals = img[sel].astype(np.float64)
    xs = np.unique(bins)
    prof = np.array([vals[bins == x].mean() for x in xs])
    a0, b0 = prof[: len(prof) // 4].mean(), prof[-len(prof) // 4:].mean() - prof[: len(prof) // 4].mean()
    try:
        p, _ = curve_fit(_step, xs, prof, p0=[a0, b0, 0.0, 2.0], maxfev=4000)
        return float(2.5631 * abs(p[3]))
    except RuntimeError:
        return float("nan")


def edge_blur(ph, img, les):
    """How much wider the filtered edge is than the true one, in px."""
    return edge_width(ph, img, les) - edge_width(ph, ph.truth, les)


# Lesions of at least this contrast (the -12 dB lesion and the cyst) are the
# ones whose edges a speckle filter can be held to; the +-6 dB lesions have a
# contrast-to-noise ratio near 1 before filtering on most members.
STRONG_DB = 12.0


def strong(les):
    return abs(les.db) >= STRONG_DB


def blurs(ph, img, truth_widths):
    """Edge blur (px) of every lesion, given the truth's widths."""
    return [edge_width(ph, img, l) - t for l, t in zip(ph.layout.lesions, truth_widths)]
