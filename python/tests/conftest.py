"""Fixtures: speckle frames and the C library as the reference.

The reference is ``spfilter2`` of the project's built libcalvane.so, called
through ctypes on a copy of each frame: the package must give its bytes.
scripts/test.sh points CALVANE_LIBRARY at it; a checkout built in ./build
is found without it.
"""

import ctypes
import os
from pathlib import Path

import numpy as np
import pytest

import calvane

ROOT = Path(__file__).resolve().parents[2]


def speckle_frame(height, width, seed=0):
    """A speckle-like frame: Rayleigh texture over a bright disc and a dark
    band, log-compressed to bytes."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    tissue = 1.0 + 2.0 * ((x - width / 2) ** 2 + (y - height / 2) ** 2 < (min(width, height) / 3) ** 2)
    tissue[:, : max(1, width // 6)] = 0.3
    amplitude = tissue * rng.rayleigh(1.0, (height, width))
    return np.clip(40 * np.log1p(8 * amplitude), 0, 255).astype(np.uint8)


def speckle_stack(frames, height, width, seed=0):
    return np.stack([speckle_frame(height, width, seed + i) for i in range(frames)])


class CLibrary:
    def __init__(self, path):
        self.lib = ctypes.CDLL(str(path))
        u8 = ctypes.POINTER(ctypes.c_uint8)
        self.lib.spfilter2.argtypes = [u8, u8] + [ctypes.c_int32] * 4 + [ctypes.c_double] * 3 + [ctypes.c_int32] * 3
        self.lib.spfilter2.restype = ctypes.c_int32

    def filter(self, frame, s, mode=0, filtertype=6):
        """spfilter2 on a contiguous copy of one frame; the filtered copy."""
        f = np.ascontiguousarray(frame).copy()
        packed = np.empty_like(f)
        ptr = lambda a: a.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8))
        h, w = f.shape
        self.lib.spfilter2(ptr(f), ptr(packed), w, w, h, s.gradth, s.edge, s.sigma, s.coeffexp,
                           mode, s.levels, filtertype)
        return f

    def filter_stack(self, frames, s, mode=0, filtertype=6):
        if frames.ndim == 2:
            return self.filter(frames, s, mode, filtertype)
        return np.stack([self.filter(f, s, mode, filtertype) for f in frames])


@pytest.fixture(scope="session")
def clib():
    path = Path(os.environ.get("CALVANE_LIBRARY", ROOT / "build" / "cpu" / "libcalvane.so"))
    if not path.exists():
        pytest.fail(f"the C library {path} is missing: build the tree or set CALVANE_LIBRARY")
    return CLibrary(path)


STANDARD = calvane.Settings(levels=5, sigma=32.0, gradth=24, edge=0.2, coeffexp=0.5)
