"""The filters a user would pick instead, computed on the same frames.

Each peer gets the speckle level the estimate measures on the frame (`sd`),
so that none of them is judged with a setting that ignores the frame.
"""
import numpy as np


def bilateral(img, sd):
    import cv2
    return cv2.bilateralFilter(img, 9, 2.0 * sd, 3.0)


def nonlocal_means(img, sd):
    import cv2
    return cv2.fastNlMeansDenoising(img, None, h=float(sd), templateWindowSize=7, searchWindowSize=21)


def median(img, sd):
    import cv2
    return cv2.medianBlur(img, 5)


def srad(img, sd, iterations=60, dt=0.05, rho=1.0 / 60):
    """Speckle reducing anisotropic diffusion (Yu and Acton, 2002).

    The diffusion coefficient compares the instantaneous coefficient of
    variation q with the speckle's q0, estimated as the median local
    coefficient of variation and decaying as q0 exp(-rho t); reflecting
    borders.
    """
    from scipy.ndimage import uniform_filter
    x = img.astype(np.float64) + 1.0
    m = uniform_filter(x, 5)
    v = np.maximum(uniform_filter(x * x, 5) - m * m, 0)
    cv = np.sqrt(v) / m
    q0_start = float(np.median(cv))
    if q0_start <= 0:  # mostly black (a sector with little tissue): measure the tissue
        q0_start = float(np.median(cv[m > 4])) if (m > 4).any() else 1.0
    for t in range(iterations):
        p = np.pad(x, 1, mode="edge")
        dn = p[:-2, 1:-1] - x
        ds = p[2:, 1:-1] - x
        dw = p[1:-1, :-2] - x
        de = p[1:-1, 2:] - x
        g2 = (dn * dn + ds * ds + dw * dw + de * de) / (x * x)
        lap = (dn + ds + dw + de) / x
        q2 = (0.5 * g2 - lap * lap / 16.0) / (1.0 + 0.25 * lap) ** 2
        q0 = q0_start * np.exp(-rho * t)
        q02 = q0 * q0
        c = np.clip(1.0 / (1.0 + (q2 - q02) / (q02 * (1.0 + q02))), 0.0, 1.0)
        cp = np.pad(c, 1, mode="edge")
        div = cp[2:, 1:-1] * ds + c * dn + cp[1:-1, 2:] * de + c * dw
        x = x + dt * div
    return np.clip(np.round(x - 1.0), 0, 255).astype(np.uint8)


PEERS = {
    "bilateral": bilateral,
    "non-local means": nonlocal_means,
    "median 5x5": median,
    "SRAD": srad,
}
