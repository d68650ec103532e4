"""A family of B-mode phantoms with known ground truth.

Each member is fully developed speckle (circular complex Gaussian scatterers
weighted by an echogenicity map, blurred by a Gaussian point-spread function,
plus receiver noise), log-compressed over a dynamic range to 0..255, with
lesions of several contrasts, a curved tissue boundary and burnt-in text.

The truth of a member is the expected grey level of every pixel: the
log-compression of an exponential intensity whose mean is the echogenicity
blurred by the squared point-spread function, clipping and rounding
included. It is what an ideal speckle filter would return, so SSIM and PSNR
against it measure both speckle removal and structure kept.
"""
from dataclasses import dataclass, field

import numpy as np

WIDTH, HEIGHT = 512, 384
NOISE_DB = -25.0  # receiver noise power relative to the background tissue


@dataclass(frozen=True)
class Member:
    name: str
    dr_db: float      # dynamic range shown over 0..255
    mean_grey: float  # expected grey level of the background tissue
    cell_px: float    # lateral speckle cell size (FWHM of the intensity autocorrelation)
    seed: int


# Dynamic range 30..70 dB, tissue from dark to bright, speckle cells of 2..6 px:
# a Latin square over the three, plus members between the corners.
FAMILY = [
    Member("dr30-dark-c2", 30, 30, 2, 11),
    Member("dr30-mid-c4", 30, 90, 4, 12),
    Member("dr30-bright-c6", 30, 150, 6, 13),
    Member("dr50-dark-c4", 50, 30, 4, 14),
    Member("dr50-mid-c6", 50, 90, 6, 15),
    Member("dr50-bright-c2", 50, 150, 2, 16),
    Member("dr70-dark-c6", 70, 30, 6, 17),
    Member("dr70-mid-c2", 70, 90, 2, 18),
    Member("dr70-bright-c4", 70, 150, 4, 19),
    Member("dr40-low-c3", 40, 55, 3, 20),
    Member("dr60-high-c5", 60, 120, 5, 21),
    Member("dr45-mid-c3", 45, 75, 3, 22),
]


@dataclass
class Lesion:
    cx: float
    cy: float
    r: float
    db: float  # contrast against the background; -inf: anechoic cyst
    name: str


@dataclass
class Layout:
    lesions: list = field(default_factory=list)
    # Boundary y(x) = y0 + a*sin(2*pi*x/period); below it a brighter layer.
    y0: float = 0.0
    amp: float = 0.0
    period: float = 1.0
    layer_db: float = 8.0
    text: list = field(default_factory=list)  # (string, x, y) of burnt-in labels
    calipers: list = field(default_factory=list)  # (x, y) of '+' marks


def layout(w=WIDTH, h=HEIGHT):
    s = min(w, h)
    l = Layout()
    l.lesions = [
        Lesion(0.17 * w, 0.32 * h, 0.095 * s, 6.0, "+6 dB"),
        Lesion(0.40 * w, 0.32 * h, 0.095 * s, -6.0, "-6 dB"),
        Lesion(0.63 * w, 0.32 * h, 0.095 * s, -12.0, "-12 dB"),
        Lesion(0.85 * w, 0.32 * h, 0.075 * s, -np.inf, "cyst"),
    ]
    l.y0, l.amp, l.period = 0.66 * h, 0.06 * h, 0.9 * w
    l.text = [("GAIN 50 DR", int(0.03 * w), int(0.07 * h)), ("12.4 mm", int(0.70 * w), int(0.95 * h))]
    l.calipers = [(int(0.40 * w), int(0.32 * h - 0.095 * s) - 4), (int(0.40 * w), int(0.32 * h + 0.095 * s) + 4)]
    return l


def boundary_y(l, x):
    return l.y0 + l.amp * np.sin(2 * np.pi * x / l.period)


def echogenicity_db(l, x, y):
    """Echogenicity in dB relative to the background at pixel centres x, y (arrays)."""
    db = np.zeros(np.broadcast(x, y).shape)
    for les in l.lesions:
        inside = (x - les.cx) ** 2 + (y - les.cy) ** 2 < les.r ** 2
        db = np.where(inside, les.db, db)
    return np.where(y > boundary_y(l, x), l.layer_db, db)


def psf_taps(sigma):
    r = int(np.ceil(3.0 * max(sigma, 0.3)))
    i = np.arange(-r, r + 1, dtype=np.float64)
    k = np.exp(-0.5 * i * i / (sigma * sigma))
    return k / np.sqrt(np.sum(k * k))  # unit sum of squares keeps the mean power


def psf_sigmas(cell_px):
    # The intensity autocorrelation of a Gaussian amplitude PSF of standard
    # deviation s has a FWHM of 2.355 s; the axial resolution is finer.
    sx = cell_px / 2.3548
    return sx, 0.6 * sx


def _conv_sep(img, kx, ky):
    from scipy.ndimage import convolve1d
    out = convolve1d(img, kx, axis=1, mode="nearest")
    return convolve1d(out, ky, axis=0, mode="nearest")


def _compress(power_db, top_db, dr_db):
    return (power_db - (top_db - dr_db)) * (255.0 / dr_db)


# Quantiles of 10 log10 of a unit-mean exponential variable, for the
# expected grey level of a pixel of given mean power.
_U = (np.arange(4000) + 0.5) / 4000.0
_LOGU = 10.0 * np.log10(-np.log(1.0 - _U))


def expected_grey(mean_power_db, top_db, dr_db):
    """E[grey] of a pixel whose intensity is exponential with this mean (dB)."""
    flat = np.asarray(mean_power_db, dtype=np.float64).ravel()
    # A table over the mean power, then interpolation: exact to far below a grey level.
    grid = np.arange(flat.min() - 0.05, flat.max() + 0.1, 0.05)
    g = np.clip(np.round(_compress(grid[:, None] + _LOGU[None, :], top_db, dr_db)), 0, 255).mean(axis=1)
    return np.interp(flat, grid, g).reshape(np.shape(mean_power_db))


def top_for_mean(mean_grey, dr_db, noise_db=NOISE_DB):
    """The power (dB) shown as 255 so that the background's expected grey is mean_grey."""
    p_bg = 10 * np.log10(1.0 + 10 ** (noise_db / 10))
    lo, hi = -200.0, 200.0
    for _ in range(80):
        mid = 0.5 * (lo + hi)
        if expected_grey(np.array([p_bg]), mid, dr_db)[0] > mean_grey:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def draw_overlays(img, l):
    """Burnt-in labels and calipers in white; returns the overlay mask."""
    import cv2
    ov = np.zeros(img.shape, np.uint8)
    for s, x, y in l.text:
        cv2.putText(ov, s, (x, y), cv2.FONT_HERSHEY_SIMPLEX, 0.45, 255, 1, cv2.LINE_8)
    for x, y in l.calipers:
        cv2.line(ov, (x - 4, y), (x + 4, y), 255, 1, cv2.LINE_8)
        cv2.line(ov, (x, y - 4), (x, y + 4), 255, 1, cv2.LINE_8)
    img[ov > 0] = 255
    return ov > 0


@dataclass
class Phantom:
    member: Member
    layout: Layout
    image: np.ndarray    # uint8, speckle with overlays
    truth: np.ndarray    # float64, expected grey level
    overlay: np.ndarray  # bool, burnt-in pixels
    echo_db: np.ndarray  # echogenicity map (dB) at pixel centres


def make(member, w=WIDTH, h=HEIGHT):
    l = layout(w, h)
    sx, sy = psf_sigmas(member.cell_px)
    kx, ky = psf_taps(sx), psf_taps(sy)
    rx, ry = len(kx) // 2, len(ky) // 2
    fw, fh = w + 2 * rx, h + 2 * ry
    ys, xs = np.mgrid[0:fh, 0:fw].astype(np.float64)
    db = echogenicity_db(l, xs - rx + 0.5, ys - ry + 0.5)
    amp = np.where(np.isfinite(db), 10 ** (db / 20.0), 0.0)
    rng = np.random.default_rng(member.seed)
    field = (rng.standard_normal((fh, fw)) + 1j * rng.standard_normal((fh, fw))) * np.sqrt(0.5) * amp
    # Valid convolution: every output pixel sees real scatterers.
    from scipy.signal import fftconvolve
    z = fftconvolve(fftconvolve(field, kx[None, :], mode="valid"), ky[:, None], mode="valid")
    noise = (rng.standard_normal((h, w)) + 1j * rng.standard_normal((h, w))) * np.sqrt(0.5 * 10 ** (NOISE_DB / 10))
    intensity = np.abs(z + noise) ** 2
    top = top_for_mean(member.mean_grey, member.dr_db)
    img = np.clip(np.round(_compress(10 * np.log10(np.maximum(intensity, 1e-30)), top, member.dr_db)), 0, 255)
    img = img.astype(np.uint8)
    # Truth: mean power = echogenicity power blurred by the squared PSF, plus noise.
    power = fftconvolve(fftconvolve(amp ** 2, (kx ** 2)[None, :], mode="valid"), (ky ** 2)[:, None], mode="valid")
    mean_db = 10 * np.log10(np.maximum(power, 0) + 10 ** (NOISE_DB / 10))
    truth = expected_grey(mean_db, top, member.dr_db)
    overlay = draw_overlays(img, l)
    yc, xc = np.mgrid[0:h, 0:w] + 0.5
    return Phantom(member, l, img, truth, overlay, echogenicity_db(l, xc, yc))
