"""Presets, the settings estimate and the scan region: the tool's choices,
pixels outside the region kept bit for bit."""

import os
import subprocess

import numpy as np
import pytest

import calvane
from conftest import STANDARD, make_dicom_cine, speckle_frame


def scanner_frame(seed=0, height=240, width=320):
    """A B-mode-like frame: a speckle sector on black, a bright caliper cross
    and a text-like block of thin lines inside it, a label outside."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    r = np.hypot(x - width / 2, y + 20)
    angle = np.degrees(np.arctan2(x - width / 2, y + 20))
    sector = (r > 40) & (r < height - 10) & (np.abs(angle) < 35)
    tissue = 0.6 + 0.8 * (np.hypot(x - width / 2, y - height * 0.6) < 30)
    frame = np.clip(30 * np.log1p(6 * tissue * rng.rayleigh(1.0, (height, width))), 0, 255)
    frame = np.where(sector, frame, 0).astype(np.uint8)
    frame[150, 150:171] = 255  # caliper
    frame[140:161, 160] = 255
    frame[5:12, 5:60:3] = 230  # label outside the sector
    return frame


def test_auto_region_keeps_overlays_and_border():
    frame = scanner_frame()
    out = calvane.despeckle(frame, preset=STANDARD)
    changed = out != frame
    assert changed.mean() > 0.2                      # the sector is filtered
    assert (out[frame == 0][:10] == 0).all()          # the black border stays black
    assert not changed[5:12, 5:60].any()              # the label is untouched
    assert not changed[150, 150:171].any()            # so is the caliper


def test_auto_region_of_a_colour_frame_keeps_its_colour_bar(tmp_path):
    """A colour bar (a ramp from yellow to red, each row of one colour) with
    the grey map's strip beside it, on the tissue of a colour frame: told
    which pixels are coloured, the automatic region leaves the strip out,
    and an Image read from the file brings its coloured pixels itself."""
    grey = speckle_frame(120, 160, seed=5)
    rgb = np.repeat(grey[..., None], 3, axis=2)
    rows = np.arange(30, 80)
    rgb[30:80, 20:28] = np.stack([np.full(50, 255), np.abs(rows - 55) * 10, np.zeros(50)], axis=1)[:, None]
    rgb[30:80, 14:18] = np.linspace(250, 60, 50).astype(np.uint8)[:, None, None]
    image = calvane.read(make_dicom_cine(tmp_path / "bar.dcm", rgb[None]))
    frame, coloured = image.frames[0], image.coloured[0]
    assert coloured[30:80, 20:28].all() and not coloured[30:80, 14:18].any()
    strip = np.zeros(frame.shape, bool)
    strip[30:80, 14:18] = True
    mask = calvane.scan_region(frame, coloured=coloured)
    assert mask is not None and not (mask & strip).any()
    assert mask[60:110, 60:150].all()                 # the tissue away from the bar stays in
    np.testing.assert_array_equal(calvane.scan_region(image), mask)
    out = calvane.despeckle(image, preset=STANDARD)
    assert (out[0][strip] == frame[strip]).all()
    with pytest.raises(ValueError, match="coloured must have the frame's shape"):
        calvane.scan_region(frame, coloured=coloured[1:])


REGIONS = {
    "rectangle tuple": (40, 30, 200, 150),
    "rectangle list": [40, 30, 200, 150],
    "rectangle text": "40,30,200,150",
    "mask array": "mask",
    "mask image file": "file",
}


@pytest.mark.parametrize("name", REGIONS)
def test_region_kinds_keep_outside_bit_for_bit(tmp_path, name):
    frame = speckle_frame(200, 260, seed=3)
    mask = np.zeros(frame.shape, bool)
    mask[30:180, 40:240] = True
    region = REGIONS[name]
    if region == "mask":
        region = mask
    elif region == "file":
        calvane.write(tmp_path / "mask.png", mask.astype(np.uint8) * 255)
        region = str(tmp_path / "mask.png")
    out = calvane.despeckle(frame, preset=STANDARD, region=region)
    np.testing.assert_array_equal(out[~mask], frame[~mask])
    assert (out[mask] != frame[mask]).mean() > 0.5
    # Every kind of the same region gives the same bytes.
    np.testing.assert_array_equal(out, calvane.despeckle(frame, preset=STANDARD, region=mask))


def test_scan_region_is_the_region_despeckle_uses():
    frame = scanner_frame(seed=2)
    mask = calvane.scan_region(frame)
    assert mask.dtype == bool and mask.shape == frame.shape and 0.2 < mask.mean() < 0.8
    assert not mask[5:12, 5:60].any() and not mask[150, 150:171].any()
    np.testing.assert_array_equal(calvane.despeckle(frame, preset=STANDARD, region=mask),
                                  calvane.despeckle(frame, preset=STANDARD))
    assert calvane.scan_region(frame, "full") is None
    assert calvane.scan_region(speckle_frame(64, 64), (0, 0, 64, 64)) is None


def test_full_region_is_the_plain_filter(clib):
    frame = scanner_frame(seed=4)
    np.testing.assert_array_equal(calvane.despeckle(frame, preset=STANDARD, region="full"),
                                  clib.filter(frame, STANDARD))


def test_presets_order_and_estimate():
    frame = scanner_frame(seed=5)
    auto = calvane.estimate_settings(frame)
    assert auto == calvane.estimate_settings(frame)  # deterministic
    soft = calvane.despeckle(frame, preset="soft")
    strong = calvane.despeckle(frame, preset="strong")
    np.testing.assert_array_equal(calvane.despeckle(frame), calvane.despeckle(frame, preset=auto))
    # Smoothing grows from soft to strong: the sector's texture flattens.
    inside = calvane.despeckle(frame, preset=STANDARD) != frame
    assert np.std(soft[inside].astype(float)) > np.std(strong[inside].astype(float))
    # A stack is estimated once: its frames get the settings of the stack.
    stack = np.stack([scanner_frame(seed=s) for s in range(6, 9)])
    s = calvane.estimate_settings(stack)
    np.testing.assert_array_equal(calvane.despeckle(stack), calvane.despeckle(stack, preset=s))


# (the tool's options, despeckle's keyword arguments): every preset and kind
# of region, and single settings over a preset, resolved by each front alone.
AS_THE_TOOL = [
    ([], {}),
    (["--preset", "soft"], {"preset": "soft"}),
    (["--preset", "strong", "--region", "full"], {"preset": "strong", "region": "full"}),
    (["--preset", "standard", "--region", "30,20,200,150"], {"preset": "standard", "region": (30, 20, 200, 150)}),
    (["--sigma", "9", "--levels", "3"], {"sigma": 9, "levels": 3}),
    (["--preset", "strong", "--gradth", "40", "--mode", "1"], {"preset": "strong", "gradth": 40, "mode": 1}),
]


@pytest.mark.parametrize("tool_args,kwargs", AS_THE_TOOL, ids=[" ".join(a) or "default" for a, _ in AS_THE_TOOL])
def test_same_bytes_as_the_tool(tmp_path, tool_args, kwargs):
    tool = os.environ.get("CALVANE_TOOL")
    if not tool:
        pytest.skip("CALVANE_TOOL (the built calvane program) not set")
    stack = np.stack([scanner_frame(seed=s) for s in range(3)])
    calvane.write(tmp_path / "cine.pgm", stack)
    subprocess.run([tool, "filter", str(tmp_path / "cine.pgm"), str(tmp_path / "tool.pgm"), *tool_args],
                   check=True, capture_output=True)
    np.testing.assert_array_equal(calvane.read(tmp_path / "tool.pgm").frames,
                                  calvane.despeckle(calvane.read(tmp_path / "cine.pgm"), **kwargs))


ERRORS = [
    # (region, exception, message fragment)
    ((250, 0, 20, 20), ValueError, "region 250,0,20,20 does not lie inside the 96x64 image"),
    ("1,2,3", ValueError, "region '1,2,3' is not X,Y,W,H"),
    ("-1,0,10,10", ValueError, "region '-1,0,10,10' is not X,Y,W,H (four whole numbers, none negative)"),
    ((1, 2, 0, 5), ValueError, "has no area"),
    ((1.5, 2, 3, 4), ValueError, "four non-negative integers"),
    (np.zeros((10, 10), bool), ValueError, "the mask image is 10x10, the image 96x64"),
    (np.zeros((2, 64, 96), bool), ValueError, "must be 2-D"),
    ("/nonexistent/mask.png", OSError, "No such file or directory"),
]


@pytest.mark.parametrize("region,exc,message", ERRORS, ids=[e[2][:30] for e in ERRORS])
def test_region_errors(region, exc, message):
    frame = speckle_frame(64, 96)
    with pytest.raises(exc) as err:
        calvane.despeckle(frame, preset=STANDARD, region=region)
    assert message in str(err.value)
