"""despeckle against the C library: frames, stacks, layouts, errors."""

import dataclasses

import numpy as np
import pytest

import calvane
from conftest import STANDARD, speckle_frame, speckle_stack


SETTINGS_CASES = [
    # (height, width, settings, mode, filtertype)
    (480, 640, dataclasses.replace(STANDARD, levels=4), 0, 6),
    (480, 640, STANDARD, 2, 6),
    (257, 131, dataclasses.replace(STANDARD, sigma=8.0, gradth=6, edge=0.0), 1, 2),
    (100, 90, dataclasses.replace(STANDARD, levels=9, coeffexp=-1.5), 3, 6),
    (16, 16, STANDARD, 0, 2),  # the smallest frame filtered
    (64, 64, dataclasses.replace(STANDARD, levels=0), 4, 6),  # only decimate and restore
]


@pytest.mark.parametrize("h,w,s,mode,filtertype", SETTINGS_CASES)
def test_frame_equals_c_library(clib, h, w, s, mode, filtertype):
    frame = speckle_frame(h, w, seed=h + w)
    got = calvane.despeckle(frame, preset=s, region="full", mode=mode, filtertype=filtertype)
    np.testing.assert_array_equal(got, clib.filter(frame, s, mode, filtertype))
    assert got.flags.c_contiguous and got.shape == frame.shape


def test_stack_is_filtered_frame_by_frame(clib):
    frames = speckle_stack(5, 120, 160, seed=3)
    got = calvane.despeckle(frames, preset=STANDARD, region="full", levels=3)
    want = clib.filter_stack(frames, dataclasses.replace(STANDARD, levels=3))
    np.testing.assert_array_equal(got, want)


def test_single_settings_override_the_preset(clib):
    frame = speckle_frame(96, 128, seed=5)
    got = calvane.despeckle(frame, preset="standard", sigma=12, gradth=9, region="full")
    want = clib.filter(frame, dataclasses.replace(STANDARD, sigma=12.0, gradth=9))
    np.testing.assert_array_equal(got, want)


# Views of a larger array: each must give the bytes of its contiguous copy.
VIEWS = {
    "row-strided (pitch > width)": lambda a: a[:, 7:190],
    "column-strided": lambda a: a[:, ::2],
    "bottom-up rows": lambda a: a[::-1],
    "right-to-left columns": lambda a: a[:, ::-1],
    "Fortran order": lambda a: np.asfortranarray(a),
    "transposed": lambda a: a.T,
}


@pytest.mark.parametrize("name", VIEWS)
def test_strided_and_read_only_views(clib, name):
    base = speckle_frame(120, 200, seed=11)
    view = VIEWS[name](base)
    view.flags.writeable = False
    before = base.copy()
    got = calvane.despeckle(view, preset=STANDARD, region="full", levels=3)
    np.testing.assert_array_equal(got, clib.filter(view, dataclasses.replace(STANDARD, levels=3)))
    np.testing.assert_array_equal(base, before)  # the input is never modified


def test_stack_of_strided_frames(clib):
    base = speckle_stack(6, 64, 96, seed=2)
    view = base[::2, ::-1, 10:90]
    got = calvane.despeckle(view, preset=STANDARD, region="full", levels=2)
    np.testing.assert_array_equal(got, clib.filter_stack(np.ascontiguousarray(view), dataclasses.replace(STANDARD, levels=2)))


def test_out_arguments(clib):
    frames = speckle_stack(3, 64, 80, seed=7)
    want = clib.filter_stack(frames, STANDARD)

    out = np.zeros_like(frames)
    assert calvane.despeckle(frames, preset=STANDARD, region="full", out=out) is out
    np.testing.assert_array_equal(out, want)

    # A strided out: only its own elements are written.
    big = np.full((3, 64, 200), 7, np.uint8)
    view = big[:, :, 1::2][:, :, :80]
    calvane.despeckle(frames, preset=STANDARD, region="full", out=view)
    np.testing.assert_array_equal(view, want)
    assert (big[:, :, 0::2] == 7).all() and (big[:, :, 161:] == 7).all()

    # In place.
    inplace = frames.copy()
    assert calvane.despeckle(inplace, preset=STANDARD, region="full", out=inplace) is inplace
    np.testing.assert_array_equal(inplace, want)

    # An out that overlaps the input without being it (frames shifted by one).
    buf = np.concatenate([frames, frames[:1]])
    calvane.despeckle(buf[1:], preset=STANDARD, region="full", out=buf[:-1])
    np.testing.assert_array_equal(buf[:-1], clib.filter_stack(np.concatenate([frames[1:], frames[:1]]), STANDARD))


def test_row_views_of_a_padded_buffer_keep_the_padding():
    # Rows 608 bytes apart hold 600 pixels; the other 8 belong to the caller.
    buf = np.full((64, 608), 99, np.uint8)
    buf[:, :600] = speckle_frame(64, 600, seed=1)
    for backend in calvane.backends():
        out = buf.copy()
        calvane.despeckle(out[:, :600], preset=STANDARD, region="full", out=out[:, :600], backend=backend)
        assert (out[:, 600:] == 99).all(), backend


ERRORS = [
    # (image, keyword arguments, message fragment)
    (np.zeros((64, 64), np.float32), {}, "must be uint8"),
    (np.zeros((64, 64), bool), {}, "must be uint8"),
    (np.zeros(64, np.uint8), {}, "must be 2-D"),
    (np.zeros((2, 2, 64, 64), np.uint8), {}, "must be 2-D"),
    (np.zeros((0, 64, 64), np.uint8), {}, "0 frames"),
    (np.zeros((64, 80, 3), np.uint8), {}, "shape (64, 80, 3) looks like colour (height, width, channels)"),
    (np.zeros((64, 80, 4), np.uint8), {}, "looks like colour"),
    (np.zeros((15, 64), np.uint8), {}, "image 64x15 cannot be filtered in mode 0 (working size 64x15"),
    (np.zeros((64, 3001), np.uint8), {}, "image 3001x64 cannot be filtered in mode 0"),
    (np.zeros((3001, 64), np.uint8), {}, "(height above 3000)"),
    (np.zeros((64, 40), np.uint8), {"mode": 3}, "working size 14x22"),
    (np.zeros((64, 64), np.uint8), {"levels": 10}, "levels needs an integer in 0..9, got 10"),
    (np.zeros((64, 64), np.uint8), {"levels": 2.5}, "levels needs an integer"),
    (np.zeros((64, 64), np.uint8), {"sigma": -1}, "sigma needs a number in 0..1e+06"),
    (np.zeros((64, 64), np.uint8), {"sigma": float("nan")}, "sigma needs a number"),
    (np.zeros((64, 64), np.uint8), {"edge": float("inf")}, "edge needs a number"),
    (np.zeros((64, 64), np.uint8), {"coeffexp": 101}, "coeffexp needs a number in -100..100"),
    (np.zeros((64, 64), np.uint8), {"gradth": -1}, "gradth needs an integer"),
    (np.zeros((64, 64), np.uint8), {"mode": 5}, "mode needs an integer in 0..4"),
    (np.zeros((64, 64), np.uint8), {"filtertype": 3}, "filtertype needs 2 or 6"),
    (np.zeros((64, 64), np.uint8), {"preset": "gentle"}, "unknown preset 'gentle'"),
    (np.zeros((64, 64), np.uint8), {"backend": "quantum"}, "unknown back-end 'quantum'"),
    (np.zeros((64, 64), np.uint8), {"region": ""}, "region needs auto, full, X,Y,W,H or a mask image"),
    (np.zeros((64, 64), np.uint8), {"out": np.zeros((64, 65), np.uint8)}, "out must be a uint8 numpy array"),
    (np.zeros((64, 64), np.uint8), {"out": np.zeros((64, 64), np.int16)}, "out must be a uint8 numpy array"),
]


@pytest.mark.parametrize("image,kwargs,message", ERRORS, ids=[e[2] for e in ERRORS])
def test_errors(image, kwargs, message):
    kwargs.setdefault("preset", STANDARD)
    out = kwargs.get("out")
    before = None if out is None else out.copy()
    with pytest.raises(ValueError) as err:
        calvane.despeckle(image, **kwargs)
    assert message in str(err.value)
    if out is not None:
        np.testing.assert_array_equal(out, before)


def test_read_only_out_is_refused():
    frame = speckle_frame(32, 32)
    out = np.zeros_like(frame)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        calvane.despeckle(frame, preset=STANDARD, region="full", out=out)


def test_settings_are_frozen_and_checked():
    with pytest.raises(dataclasses.FrozenInstanceError):
        STANDARD.levels = 3
    with pytest.raises(ValueError, match="levels needs an integer in 0..9, got 10"):
        calvane.Settings(levels=10, sigma=1.0, gradth=1, edge=0.0, coeffexp=0.0)
    s = calvane.Settings(levels=np.int64(3), sigma=np.float32(2), gradth=4, edge=0, coeffexp=1)
    assert (type(s.levels), type(s.sigma), type(s.edge)) == (int, float, float)


def test_help_explains_every_setting():
    doc = calvane.despeckle.__doc__
    for name in ("preset", "levels", "sigma", "gradth", "edge", "coeffexp", "mode", "filtertype",
                 "region", "backend", "out"):
        assert f"    {name}:" in doc, name


@pytest.mark.skipif("opencl" not in calvane.backends(), reason="the package was built without OpenCL")
def test_opencl_backend_matches_cpu_within_rounding(clib):
    frames = speckle_stack(2, 96, 128, seed=4)
    got = calvane.despeckle(frames, preset=STANDARD, region="full", levels=4, backend="opencl")
    want = clib.filter_stack(frames, dataclasses.replace(STANDARD, levels=4))
    diff = np.abs(got.astype(int) - want)
    assert diff.max() <= 1 and (diff > 0).mean() <= 0.02  # the C++ tests' tolerance table
    with pytest.raises(ValueError, match="16-tap filter"):
        calvane.despeckle(frames, preset=STANDARD, region="full", filtertype=2, backend="opencl")
