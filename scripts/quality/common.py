"""Paths and helpers shared by the calibration and the report."""
import json
import os
import subprocess
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("CALVANE_BUILD", os.path.join(ROOT, "build"))
LIB = os.path.join(BUILD, "cpu", "libcalvane.so")
PROBE = os.path.join(BUILD, "tests", "core", "estimate_probe")
TOOL = os.path.join(BUILD, "tools", "calvane", "calvane")


def tool_filter(img, *options):
    """The command-line tool's run on one frame (`calvane filter IN OUT
    OPTIONS`: by default the estimate and the automatic scan region), and
    its -v line."""
    import cv2
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in.png"), os.path.join(tmp, "out.png")
        cv2.imwrite(src, img)
        line = subprocess.run([TOOL, "filter", src, dst, "-v"] + list(options), check=True, capture_output=True,
                              text=True).stdout.strip()
        return cv2.imread(dst, cv2.IMREAD_UNCHANGED), line


def probe(images, coloured=None):
    """What the settings estimate measures on each image, inside the
    automatic scan region as the tool does, and the settings of every preset
    (estimate_probe): {"measured": {...}, "auto": [...], ...}. `coloured`:
    for colour images, where each one's pixels are coloured (the tool finds
    the region with them and measures without them)."""
    h, w = images[0].shape
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for i, img in enumerate(images):
            f = os.path.join(tmp, f"{i}.raw")
            np.ascontiguousarray(img, dtype=np.uint8).tofile(f)
            if coloured is not None and coloured[i] is not None:
                np.ascontiguousarray(coloured[i], dtype=np.uint8).tofile(f + ".col")
                f += "," + f + ".col"
            files.append(f)
        out = subprocess.run([PROBE, "--region-auto", str(w), str(h)] + files, check=True, capture_output=True,
                             text=True).stdout
    return [json.loads(line) for line in out.splitlines()]
