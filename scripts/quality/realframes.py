"""Real scanner frames: the ultrasound objects that ship with pydicom as its
test data (a power-Doppler lymph node at two sizes, an obstetric sector and
three frames of a cardiac cine), and what the filter does to their anatomy.

A real frame has no ground truth, so it is measured against itself:

- structure: SSIM between the input and the result, both blurred by a
  Gaussian of sd 3 px, over the scan area: the anatomy larger than the
  speckle, which a speckle filter must keep (1 = kept exactly);
- boundaries: the mean gradient magnitude of the blurred result over the
  strongest 5 % of the blurred input's gradients in the scan area, as a
  fraction of the input's there (1 = the strongest boundaries keep their
  contrast; below 1 they are washed out, above 1 sharpened);
- speckle SNR: mean / sd of 16 x 16 blocks in the flattest fifth of the
  tissue blocks of the scan area (lowest blurred gradient, mean grey at
  least the scan area's median), median over the blocks, before and after.

The scan area is where the tool's `strong` preset changes pixels (its
automatic scan region without labels, calipers and colour), closed and then
eroded by 6 px so that region borders and overlays stay out of the scores.
"""
import numpy as np
from scipy import ndimage

import common

BLUR_SD = 3.0
TOP_GRADIENTS = 0.05
BLOCK = 16

# (name, pydicom test file, frames): every one is Modality US.
FRAMES = [
    ("lymph node 640x480", "examples_jpeg2k.dcm", [0]),
    ("lymph node 320x240", "examples_rgb_color.dcm", [0]),
    ("obstetric sector 800x350", "examples_palette.dcm", [0]),
    ("cardiac cine 320x240", "examples_ybr_color.dcm", [0, 10, 20]),
]


def _decode(path):
    """Frames of a pydicom test object as the tool sees them: grey where
    the pixel is grey, BGR colour elsewhere (for cv2)."""
    import cv2
    import pydicom
    from pydicom.pixels import apply_color_lut, pixel_array

    ds = pydicom.dcmread(path)
    pi = ds.PhotometricInterpretation
    if pi == "YBR_FULL_422":
        # The tool filters the luminance of grey pixels; Y is that
        # luminance, and converting to RGB first would make every grey
        # pixel slightly coloured.
        a = pixel_array(ds, as_rgb=False)
        frames = a if a.ndim == 4 else a[None]
        return [f[..., 0].copy() for f in frames]
    a = ds.pixel_array
    if pi == "PALETTE COLOR":
        a = apply_color_lut(a, ds)
        if a.dtype != np.uint8:
            a = (a >> 8).astype(np.uint8)
    frames = a if a.ndim == 4 else a[None]
    out = []
    for f in frames:
        grey = (f[..., 0] == f[..., 1]).all() and (f[..., 1] == f[..., 2]).all()
        out.append(f[..., 0].copy() if grey else cv2.cvtColor(f, cv2.COLOR_RGB2BGR))
    return out


def load():
    """[(label, image)] for every real frame; images are uint8, grey or BGR."""
    from pydicom.data import get_testdata_file
    frames = []
    for name, fname, picks in FRAMES:
        decoded = _decode(get_testdata_file(fname))
        for i in picks:
            frames.append((name if len(picks) == 1 else f"{name}, frame {i}", decoded[i]))
    return frames


def coloured(img):
    """Where a BGR image's pixels count as coloured for the tool (its io
    layer's rule: BT.601 chroma more than 2 levels from neutral, in integer
    thousandths, truncated toward zero), or None for a grey image."""
    if img.ndim == 2:
        return None
    b, g, r = (img[..., k].astype(np.int64) for k in range(3))
    y = 299 * r + 587 * g + 114 * b
    cb = np.fix((1000 * b - y) * 1000 / 1772)
    cr = np.fix((1000 * r - y) * 1000 / 1402)
    limit = 2500
    col = (np.abs(cb) > limit) | (np.abs(cr) > limit)
    return col & ~((r == g) & (g == b))


def grey(img):
    """The grey plane the tool filters: a colour pixel's BT.601 luminance,
    rounded as the tool's io layer rounds it."""
    if img.ndim == 2:
        return img
    b, g, r = (img[..., k].astype(np.uint32) for k in range(3))
    return ((299 * r + 587 * g + 114 * b + 500) // 1000).astype(np.uint8)


class Reference:
    """What the scores of one real frame compare with."""

    def __init__(self, img):
        g = grey(img).astype(np.float64)
        strong = common.tool_filter(img, "--preset", "strong")[0]
        changed = grey(strong) != grey(img)
        area = ndimage.binary_erosion(ndimage.binary_closing(changed, iterations=3), iterations=6)
        self.area = area
        self.g3 = ndimage.gaussian_filter(g, BLUR_SD)
        grad = np.hypot(*np.gradient(self.g3))
        self.top = area & (grad >= np.quantile(grad[area], 1 - TOP_GRADIENTS))
        self.top_grad = grad[self.top].mean()
        # Speckle is measured in tissue: an anechoic pool (the heart's
        # chambers) is flat too, but holds noise near black, and a filter
        # that darkens it would score as adding speckle. A block of one
        # grey level (an obstetric sector's depth drawn flat) holds no
        # speckle to measure.
        tissue = np.median(g[area])
        blocks = sorted((grad[y:y + BLOCK, x:x + BLOCK].mean(), y, x)
                        for y in range(0, g.shape[0] - BLOCK + 1, BLOCK)
                        for x in range(0, g.shape[1] - BLOCK + 1, BLOCK)
                        if area[y:y + BLOCK, x:x + BLOCK].all() and g[y:y + BLOCK, x:x + BLOCK].mean() >= tissue
                        and g[y:y + BLOCK, x:x + BLOCK].std() >= 1)
        self.blocks = [(y, x) for _, y, x in blocks[:max(1, len(blocks) // 5)]]

    def _snr(self, g):
        return float(np.median([g[y:y + BLOCK, x:x + BLOCK].mean() / max(g[y:y + BLOCK, x:x + BLOCK].std(), 1e-9)
                                for y, x in self.blocks]))

    def scores(self, out):
        """(structure SSIM, boundary gradient kept, speckle SNR) of a result."""
        from skimage.metrics import structural_similarity
        o = grey(out).astype(np.float64)
        o3 = ndimage.gaussian_filter(o, BLUR_SD)
        _, smap = structural_similarity(self.g3, o3, data_range=255, full=True)
        kept = np.hypot(*np.gradient(o3))[self.top].mean() / self.top_grad
        return float(smap[self.area].mean()), float(kept), self._snr(o)
