"""A family of B-mode phantoms with known ground truth.

Each member is fully developed speckle (circular complex Gaussian scatterers
weighted by an echogenicity map, blurred by a Gaussian point-spread function,
plus receiver noise), log-compressed over a dynamic range to 0..255, with
lesions of several contrasts, a curved tissue boundary under a thin bright
(specular) layer, burnt-in text and calipers, shown as a scanner shows it:
inside a sector (curved probe) or a rectangle (linear probe) on a black
background, with labels both on the background and over the tissue.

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
    probe: str = "sector"  # scan area: "sector" (curved probe) or "linear" (a rectangle)


# Dynamic range 30..70 dB, tissue from dark to bright, speckle cells of 2..6 px:
# a Latin square over the three, plus members between the corners.
FAMILY = [
    Member("dr30-dark-c2", 30, 30, 2, 11, "sector"),
    Member("dr30-mid-c4", 30, 90, 4, 12, "linear"),
    Member("dr30-bright-c6", 30, 150, 6, 13, "sector"),
    Member("dr50-dark-c4", 50, 30, 4, 14, "sector"),
    Member("dr50-mid-c6", 50, 90, 6, 15, "linear"),
    Member("dr50-bright-c2", 50, 150, 2, 16, "sector"),
    Member("dr70-dark-c6", 70, 30, 6, 17, "linear"),
    Member("dr70-mid-c2", 70, 90, 2, 18, "sector"),
    Member("dr70-bright-c4", 70, 150, 4, 19, "linear"),
    Member("dr40-low-c3", 40, 55, 3, 20, "sector"),
    Member("dr60-high-c5", 60, 120, 5, 21, "linear"),
    Member("dr45-mid-c3", 45, 75, 3, 22, "sector"),
]

# Members the calibration never sees: the report checks the mapping on
# them as well, so that it is not fitted to the family alone.
HELD_OUT = [
    Member("held-dr55-dark-c3.5", 55, 38, 3.5, 31, "sector"),
    Member("held-dr35-mid-c5", 35, 70, 5, 32, "linear"),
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
    specular_db: float = 14.0  # the thin bright layer on the boundary
    specular_px: float = 2.5   # its thickness
    # Near the probe, a wall of thin layers as a scanner shows the
    # abdominal wall: (top y, thickness, dB) of each band, slightly tilted.
    wall: list = field(default_factory=list)
    wall_tilt: float = 0.0
    vessels: list = field(default_factory=list)  # (cx, cy, r) of small anechoic vessels
    text: list = field(default_factory=list)  # (string, x, y) of burnt-in labels
    calipers: list = field(default_factory=list)  # (x, y) of '+' marks
    probe: str = "sector"
    # Sector: apex (ax, ay), half-angle (rad), radii r0..r1; linear: the
    # rectangle x0..x1, y0..y1.
    ax: float = 0.0
    ay: float = 0.0
    half_angle: float = 0.0
    r0: float = 0.0
    r1: float = 0.0
    rect: tuple = (0.0, 0.0, 0.0, 0.0)


def layout(w=WIDTH, h=HEIGHT, probe="sector"):
    s = min(w, h)
    l = Layout()
    l.lesions = [
        Lesion(0.20 * w, 0.40 * h, 0.095 * s, 6.0, "+6 dB"),
        Lesion(0.40 * w, 0.40 * h, 0.095 * s, -6.0, "-6 dB"),
        Lesion(0.60 * w, 0.40 * h, 0.095 * s, -12.0, "-12 dB"),
        Lesion(0.80 * w, 0.40 * h, 0.075 * s, -np.inf, "cyst"),
    ]
    l.y0, l.amp, l.period = 0.68 * h, 0.05 * h, 0.9 * w
    # Skin-side fat, fascia, muscle with a striation, fascia, preperitoneal
    # fat, the peritoneal line: 2 to 12 px thick.
    l.wall = [(0.09 * h, 0.03 * h, -6.0), (0.12 * h, 0.008 * h, 12.0), (0.128 * h, 0.025 * h, -3.0),
              (0.153 * h, 0.005 * h, 6.0), (0.158 * h, 0.025 * h, -3.0), (0.183 * h, 0.008 * h, 12.0),
              (0.191 * h, 0.018 * h, -8.0), (0.209 * h, 0.01 * h, 14.0)]
    l.wall_tilt = 0.03 * h / w
    l.vessels = [(0.30 * w, 0.84 * h, 0.012 * s), (0.50 * w, 0.86 * h, 0.018 * s), (0.70 * w, 0.83 * h, 0.025 * s)]
    l.text = [("GAIN 50 DR", int(0.03 * w), int(0.07 * h)), ("12.4 mm", int(0.70 * w), int(0.95 * h)),
              ("RT LOBE", int(0.46 * w), int(0.57 * h))]
    l.calipers = [(int(0.40 * w), int(0.40 * h - 0.095 * s) - 4), (int(0.40 * w), int(0.40 * h + 0.095 * s) + 4)]
    l.probe = probe
    l.ax, l.ay, l.half_angle = 0.5 * w, -0.25 * h, np.radians(45.0)
    l.r0, l.r1 = 0.29 * h, 1.22 * h
    l.rect = (0.06 * w, 0.04 * h, 0.94 * w, 0.97 * h)
    return l


def scan_area(l, x, y):
    """Inside the scan area at pixel centres x, y (arrays)."""
    if l.probe == "linear":
        x0, y0, x1, y1 = l.rect
        return (x >= x0) & (x < x1) & (y >= y0) & (y < y1)
    dx, dy = x - l.ax, y - l.ay
    r = np.hypot(dx, dy)
    return (r >= l.r0) & (r < l.r1) & (np.abs(np.arctan2(dx, dy)) < l.half_angle)


def boundary_y(l, x):
    return l.y0 + l.amp * np.sin(2 * np.pi * x / l.period)


def echogenicity_db(l, x, y):
    """Echogenicity in dB relative to the background at pixel centres x, y (arrays)."""
    db = np.zeros(np.broadcast(x, y).shape)
    yw = y - l.wall_tilt * (x - 0.5 * WIDTH)
    for top, thick, band_db in l.wall:
        db = np.where((yw >= top) & (yw < top + thick), band_db, db)
    for les in l.lesions:
        inside = (x - les.cx) ** 2 + (y - les.cy) ** 2 < les.r ** 2
        db = np.where(inside, les.db, db)
    by = boundary_y(l, x)
    db = np.where(y > by, l.layer_db, db)
    db = np.where(np.abs(y - by) < 0.5 * l.specular_px, l.specular_db, db)
    for cx, cy, r in l.vessels:
        db = np.where((x - cx) ** 2 + (y - cy) ** 2 < r * r, -np.inf, db)
    return db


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
    scan: np.ndarray     # bool, the scan area (black outside, in image and truth)


def make(member, w=WIDTH, h=HEIGHT):
    l = layout(w, h, member.probe)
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
    yc, xc = np.mgrid[0:h, 0:w] + 0.5
    scan = scan_area(l, xc, yc)
    img[~scan] = 0
    truth[~scan] = 0.0
    overlay = draw_overlays(img, l)
    return Phantom(member, l, img, truth, overlay, echogenicity_db(l, xc, yc), scan)
