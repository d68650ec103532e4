"""calvane.read / calvane.write: DICOM cines with their metadata, the other
formats, and the errors."""

import dataclasses
import os
import subprocess

import numpy as np
import pytest

import calvane
from conftest import STANDARD, dicom_attributes, make_dicom_cine, speckle_frame, speckle_stack

S4 = dataclasses.replace(STANDARD, levels=4)


def test_dicom_cine_round_trip_keeps_metadata(tmp_path, clib):
    frames = speckle_stack(4, 96, 128, seed=21)
    src = make_dicom_cine(tmp_path / "cine.dcm", frames, PatientName="Doe^Jane", PatientID="PID123",
                          StudyDescription="Abdomen", FrameTime="33.3")
    image = calvane.read(src)
    assert (image.format, image.photometric, image.bits_stored, image.colour) == ("DICOM", "MONOCHROME2", 8, False)
    np.testing.assert_array_equal(image.frames, frames)

    filtered = calvane.despeckle(image, preset=S4, region="full")
    np.testing.assert_array_equal(filtered, clib.filter_stack(frames, S4))
    out = tmp_path / "out.dcm"
    calvane.write(out, filtered, like=image, derivation="calvane speckle reduction (levels 4)")

    back = calvane.read(out)
    np.testing.assert_array_equal(back.frames, filtered)
    before, after = dicom_attributes(src), dicom_attributes(out)
    for kept in ("PatientName", "PatientID", "StudyDescription", "FrameTime", "StudyInstanceUID",
                 "Modality", "SOPClassUID"):
        assert after[kept] == before[kept], kept
    for renewed in ("SOPInstanceUID", "SeriesInstanceUID"):
        assert after[renewed] and after[renewed] != before[renewed], renewed
    assert after["NumberOfFrames"] == "4"
    assert after["ImageType"] == "DERIVED\\SECONDARY"
    assert after["DerivationDescription"] == "calvane speckle reduction (levels 4)"


def test_cine_formats_keep_every_frame(tmp_path):
    frames = speckle_stack(3, 40, 56, seed=5)
    for name in ("c.pgm", "c.tif", "c.dcm"):
        calvane.write(tmp_path / name, frames)
        back = calvane.read(tmp_path / name)
        np.testing.assert_array_equal(back.frames, frames, err_msg=name)
    calvane.write(tmp_path / "one.png", frames[1])
    np.testing.assert_array_equal(calvane.read(tmp_path / "one.png").frames, frames[1:2])
    # A DICOM made from plain frames is a (multi-frame) Secondary Capture object.
    assert dicom_attributes(tmp_path / "c.dcm")["SOPClassUID"].startswith("1.2.840.10008.5.1.4.1.1.7")


def test_same_bytes_as_the_tool(tmp_path):
    tool = os.environ.get("CALVANE_TOOL")
    if not tool:
        pytest.skip("CALVANE_TOOL (the built calvane program) not set")
    frames = speckle_stack(3, 80, 120, seed=8)
    src = make_dicom_cine(tmp_path / "in.dcm", frames)
    settings = ["--levels", "4", "--sigma", "20", "--gradth", "16", "--edge", "0.2", "--coeffexp", "0.5"]
    subprocess.run([tool, "filter", str(src), str(tmp_path / "tool.dcm"), *settings, *_TOOL_FULL_FRAME],
                   check=True, capture_output=True)
    image = calvane.read(src)
    mine = calvane.despeckle(image, preset=calvane.Settings(4, 20.0, 16, 0.2, 0.5), region="full")
    np.testing.assert_array_equal(calvane.read(tmp_path / "tool.dcm").frames, mine)


def test_colour_cine_filtered_as_the_tool_does(tmp_path):
    """A colour-Doppler cine: the flow (moving from frame to frame) stays out
    of what the filter sees, in the package as in the tool, with the
    default preset and region; the grey result does not depend on the
    flow's colours."""
    tool = os.environ.get("CALVANE_TOOL")
    if not tool:
        pytest.skip("CALVANE_TOOL (the built calvane program) not set")
    grey = speckle_stack(3, 96, 128, seed=12)
    rgb = np.repeat(grey[..., None], 3, axis=3)
    for i in range(3):
        rgb[i, 30:50, 40 + 10 * i:70 + 10 * i] = (230, 200, 20)  # bright flow, one box per frame
    src = make_dicom_cine(tmp_path / "in.dcm", rgb)
    subprocess.run([tool, "filter", str(src), str(tmp_path / "tool.dcm")], check=True, capture_output=True)
    image = calvane.read(src)
    assert image.colour and image.coloured.shape == (3, 96, 128)
    assert image.coloured[1, 40, 55] and not image.coloured[0, 40, 75] and image.coloured[2, 40, 75]
    mine = calvane.despeckle(image)
    np.testing.assert_array_equal(calvane.read(tmp_path / "tool.dcm").frames, mine)
    calvane.write(tmp_path / "mine.dcm", mine, like=image)
    np.testing.assert_array_equal(calvane.read(tmp_path / "mine.dcm").frames, mine)
    # The estimate looks at the scan region less the flow of the frames it measures.
    scan = calvane.scan_region(image)
    region = (np.ones((96, 128), bool) if scan is None else scan) & ~image.coloured.any(axis=0)
    assert calvane.estimate_settings(image) == calvane.estimate_settings(image.frames, region=region)
    # Dark flow in the same places: the same grey pixels.
    rgb[image.coloured] = (20, 40, 160)
    dark = calvane.despeckle(calvane.read(make_dicom_cine(tmp_path / "dark.dcm", rgb)))
    np.testing.assert_array_equal(dark[~image.coloured], mine[~image.coloured])


# The tool's option that filters the whole frame.
_TOOL_FULL_FRAME = ["--region", "full"]


ERRORS = [
    # (what, call, exception, message fragment)
    ("missing file", lambda d: calvane.read(d / "nope.dcm"), OSError, "No such file"),
    ("not an image", lambda d: calvane.read(_file(d / "junk.png", b"hello")), OSError, "junk.png"),
    ("truncated DICOM",
     lambda d: calvane.read(_file(d / "t.dcm", make_dicom_cine(d / "full.dcm", speckle_stack(2, 32, 32)).read_bytes()[:900])),
     OSError, "t.dcm"),
    ("folder that does not exist", lambda d: calvane.write(d / "no" / "x.png", np.zeros((32, 32), np.uint8)),
     OSError, "No such file or directory"),
    ("frames as PNG", lambda d: calvane.write(d / "x.png", np.zeros((2, 32, 32), np.uint8)), ValueError,
     "2 frames cannot be written as PNG"),
    ("unknown extension", lambda d: calvane.write(d / "x.jpg", np.zeros((32, 32), np.uint8)), ValueError,
     "cannot tell the format"),
    ("wrong dtype", lambda d: calvane.write(d / "x.pgm", np.zeros((32, 32), np.uint16)), ValueError, "uint8"),
    ("1-D frames", lambda d: calvane.write(d / "x.pgm", np.zeros(32, np.uint8)), ValueError, "2-D"),
    ("shape unlike like", lambda d: calvane.write(d / "x.dcm", np.zeros((1, 32, 32), np.uint8),
                                                  like=_pgm_image(d, (2, 32, 32))), ValueError,
     "shape of like's frames (2, 32, 32)"),
    # A window that would map every sample to one grey is refused, as the tool's --window is.
    ("window reversed", lambda d: calvane.read(_pgm_file(d), window=(2000, 1000)), ValueError,
     "window needs (min, max) with min below max, got (2000, 1000)"),
    ("window empty", lambda d: calvane.read(_pgm_file(d), window=(7, 7)), ValueError, "min below max"),
    ("window NaN", lambda d: calvane.read(_pgm_file(d), window=(float("nan"), 10)), ValueError, "min below max"),
    ("window of three", lambda d: calvane.read(_pgm_file(d), window=(1, 2, 3)), ValueError, "two numbers"),
    ("window a number", lambda d: calvane.read(_pgm_file(d), window=255), ValueError, "two numbers"),
    ("like not an Image", lambda d: calvane.write(d / "x.pgm", np.zeros((32, 32), np.uint8), like=np.zeros(3)),
     ValueError, "like must be an Image"),
]


def _file(path, data):
    path.write_bytes(data)
    return path


def _pgm_file(d):
    calvane.write(d / "in.pgm", np.zeros((32, 32), np.uint8))
    return d / "in.pgm"


def _pgm_image(d, shape):
    calvane.write(d / "like.pgm", np.zeros(shape, np.uint8))
    return calvane.read(d / "like.pgm")


@pytest.mark.parametrize("what,call,exc,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_file_errors(tmp_path, what, call, exc, message):
    with pytest.raises(exc) as err:
        call(tmp_path)
    assert message in str(err.value)
    # Nothing is left behind by a failed write.
    assert not [p for p in os.listdir(tmp_path) if p.startswith(("x.", ".x"))]


def test_paths_may_be_str_pathlike_or_bytes(tmp_path):
    frame = speckle_frame(32, 40)
    for path in (str(tmp_path / "a.png"), tmp_path / "b.png", os.fsencode(tmp_path / "c.png")):
        calvane.write(path, frame)
        np.testing.assert_array_equal(calvane.read(path).frames[0], frame)
    mask = np.zeros((32, 40), np.uint8)
    mask[4:20, 8:30] = 255
    calvane.write(tmp_path / "mask.png", mask)
    np.testing.assert_array_equal(calvane.despeckle(frame, preset=S4, region=os.fsencode(tmp_path / "mask.png")),
                                  calvane.despeckle(frame, preset=S4, region=mask))


def test_read_window_for_deep_samples(tmp_path):
    # 16-bit PGM is not read; a 12-bit DICOM needs dump2dcm with OW data.
    raw = tmp_path / "p.raw"
    values = (np.arange(2 * 32 * 40, dtype=np.uint16) % 4096).reshape(2, 32, 40)
    values.astype("<u2").tofile(raw)
    dump = tmp_path / "d.txt"
    dump.write_text("\n".join([
        "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]", "(0008,0018) UI [1.2.3.4]",
        "(0028,0002) US 1", "(0028,0004) CS [MONOCHROME2]", "(0028,0008) IS [2]",
        "(0028,0010) US 32", "(0028,0011) US 40", "(0028,0100) US 16", "(0028,0101) US 12",
        "(0028,0102) US 11", "(0028,0103) US 0", f"(7fe0,0010) OW ={raw}"]) + "\n")
    subprocess.run(["dump2dcm", str(dump), str(tmp_path / "deep.dcm")], check=True, capture_output=True)

    auto = calvane.read(tmp_path / "deep.dcm")
    assert (auto.bits_stored, auto.window_source) == (12, "min_max")
    assert auto.window == (0.0, 2559.0)
    given = calvane.read(tmp_path / "deep.dcm", window=(0, 1023))
    assert (given.window_source, given.window) == ("given", (0.0, 1023.0))
    assert given.frames[0, 0, 10] == round(10 * 255 / 1023) and given.frames[0, 0, 39] == 10 * 0 + round(39 * 255 / 1023)
    assert (given.frames[values >= 1023] == 255).all()
