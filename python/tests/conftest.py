"""Fixtures: speckle frames and the C library as the reference.

The reference is ``spfilter2`` of the project's built libcalvane.so, called
through ctypes on a copy of each frame: the package must give its bytes.
scripts/test.sh points CALVANE_LIBRARY at it; a checkout built in ./build
is found without it.
"""

import ctypes
import os
import re
import subprocess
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


def make_dicom_cine(path, frames, **attributes):
    """A multi-frame 8-bit MONOCHROME2 ultrasound object, or RGB for frames
    of shape (N, H, W, 3), made by DCMTK's dump2dcm (not by the package's
    writer), with the given attributes (keyword: value) besides the image
    ones."""
    path = Path(path)
    raw = path.with_suffix(".raw")
    frames = np.ascontiguousarray(frames, np.uint8)
    frames.tofile(raw)
    n, h, w = frames.shape[:3]
    rgb = frames.ndim == 4
    tags = {
        "SOPClassUID": ("0008,0016", "UI", "1.2.840.10008.5.1.4.1.1.3.1"),
        "SOPInstanceUID": ("0008,0018", "UI", "1.2.826.0.1.3680043.2.1125.9.1"),
        "Modality": ("0008,0060", "CS", "US"),
        "StudyDescription": ("0008,1030", "LO", ""),
        "PatientName": ("0010,0010", "PN", ""),
        "PatientID": ("0010,0020", "LO", ""),
        "FrameTime": ("0018,1063", "DS", ""),
        "StudyInstanceUID": ("0020,000d", "UI", "1.2.826.0.1.3680043.2.1125.9.2"),
        "SeriesInstanceUID": ("0020,000e", "UI", "1.2.826.0.1.3680043.2.1125.9.3"),
    }
    lines = []
    for key, (tag, vr, default) in tags.items():
        value = attributes.get(key, default)
        if value != "":
            lines.append(f"({tag}) {vr} [{value}]")
    lines += [
        f"(0028,0002) US {3 if rgb else 1}", f"(0028,0004) CS [{'RGB' if rgb else 'MONOCHROME2'}]",
        f"(0028,0008) IS [{n}]",
        f"(0028,0010) US {h}", f"(0028,0011) US {w}", "(0028,0100) US 8", "(0028,0101) US 8",
        "(0028,0102) US 7", "(0028,0103) US 0", f"(7fe0,0010) OB ={raw}",
    ] + (["(0028,0006) US 0"] if rgb else [])
    dump = path.with_suffix(".txt")
    dump.write_text("\n".join(lines) + "\n")
    subprocess.run(["dump2dcm", str(dump), str(path)], check=True, capture_output=True)
    raw.unlink()
    dump.unlink()
    return path


def dicom_attributes(path):
    """{attribute name: value} of a DICOM file's data set, read by dcmdump."""
    text = subprocess.run(["dcmdump", "-M", "+L", "-Un", str(path)], check=True, capture_output=True, text=True).stdout
    attrs = {}
    for line in text.splitlines():
        m = re.match(r"\((\w{4}),(\w{4})\) \w\w (.*?)\s+#\s*\d+,\s*\d+\s+(\w+)", line)
        if m:
            value = m.group(3)
            attrs[m.group(4)] = value[1:-1] if value.startswith("[") else value
    return attrs
