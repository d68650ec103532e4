"""Speckle reduction for 8-bit ultrasound frames.

numpy in, numpy out::

    import calvane
    filtered = calvane.despeckle(frame)            # (H, W) uint8
    cine = calvane.despeckle(frames)               # (N, H, W) uint8, one set of settings
    s = calvane.estimate_settings(frame)           # what preset="auto" would use
    sharper = calvane.despeckle(frame, preset=s, sigma=s.sigma / 2)

The filter is an edge-aware wavelet shrinkage: the frame is decomposed over
several levels with a Symlet filter bank; at each level, from coarse to
fine, a structure-tensor edge map marks edges (sharpened across, smoothed
along), the detail coefficients away from edges are soft-thresholded, and
the level is rebuilt. It runs in the same C++ library as the command-line
tool and gives the same bytes.

Every function is a plain module-level function with no state shared between
calls, so it can be used from several threads (the GIL is released while
frames are filtered) and in worker processes (Dask, multiprocessing).
"""

from __future__ import annotations

import dataclasses
import math
import numbers
import os
from dataclasses import dataclass
from typing import Optional, Tuple, Union

import numpy as np

from . import _calvane

try:
    from importlib.metadata import version as _version

    __version__ = _version("calvane")
except Exception:  # pragma: no cover - running from a source tree
    __version__ = "unknown"

__all__ = [
    "Settings",
    "PRESETS",
    "Image",
    "despeckle",
    "estimate_settings",
    "scan_region",
    "read",
    "write",
    "backends",
    "code_path",
]


# Ranges the tool accepts: the values the library treats as distinct.
_INT_RANGES = {"levels": (0, 9), "gradth": (0, 1_000_000), "mode": (0, 4)}
_REAL_RANGES = {"sigma": (0.0, 1e6), "edge": (0.0, 1e6), "coeffexp": (-100.0, 100.0)}


def _check_int(name: str, value) -> int:
    lo, hi = _INT_RANGES[name]
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or not lo <= value <= hi:
        raise ValueError(f"{name} needs an integer in {lo}..{hi}, got {value!r}")
    return int(value)


def _check_real(name: str, value) -> float:
    lo, hi = _REAL_RANGES[name]
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not lo <= float(value) <= hi:
        raise ValueError(f"{name} needs a number in {lo:g}..{hi:g}, got {value!r}")
    return float(value)


@dataclass(frozen=True)
class Settings:
    """The five filter settings of one frame or cine loop.

    Returned by :func:`estimate_settings`; :func:`despeckle` takes it as
    ``preset``. Frozen: derive a variant with ``dataclasses.replace(s,
    sigma=16.0)`` or by passing single settings to :func:`despeckle`. Values
    outside the ranges below raise ValueError on construction.

    Attributes:
        levels: wavelet levels, 0..9. More levels reach coarser speckle; 0
            only decimates and restores.
        sigma: soft-threshold of the finest level's detail coefficients,
            doubled per coarser level. Larger removes more speckle and more
            fine texture. Values below 1 act as 1.
        gradth: gradient threshold of the edge map: 5 * gradth at level 0,
            doubled per level. Positions whose structure-tensor eigenvalue
            exceeds its square are edges: their details are kept (only
            scaled) and sharpened. Too small marks speckle as edges and
            draws it into streaks.
        edge: edge-enhancement strength on levels 0 and 1, attenuated by
            2**-0.5 per coarser level; 0 turns the edge map off.
        coeffexp: tilts the detail gain across levels: positive values
            lower the gain of fine levels relative to coarse ones; 0 keeps
            gain 1 everywhere.
    """

    levels: int
    sigma: float
    gradth: int
    edge: float
    coeffexp: float

    def __post_init__(self):
        # Checked once here, so that despeckle() need not check it per call.
        for name, check in (("levels", _check_int), ("sigma", _check_real), ("gradth", _check_int),
                            ("edge", _check_real), ("coeffexp", _check_real)):
            object.__setattr__(self, name, check(name, getattr(self, name)))


# The command-line tool's fixed defaults (tuned on simulated 50 dB speckle).
_STANDARD = Settings(levels=5, sigma=32.0, gradth=24, edge=0.2, coeffexp=0.5)

#: Names accepted as ``preset``.
PRESETS = ("auto", "soft", "standard", "strong")

def _frames(image, name: str = "image") -> np.ndarray:
    """The array behind `image` (no copy), checked for dtype and shape."""
    arr = np.asarray(image)
    if arr.dtype != np.uint8:
        raise ValueError(f"{name} must be uint8 (8-bit grey), got {arr.dtype}")
    if arr.ndim not in (2, 3):
        raise ValueError(f"{name} must be 2-D (height, width) or 3-D (frames, height, width), got {arr.ndim}-D")
    if arr.ndim == 3 and arr.shape[0] == 0:
        raise ValueError(f"{name} is a stack of 0 frames")
    if arr.ndim == 3 and arr.shape[2] in (3, 4):
        # (H, W, channels) would otherwise be taken for H frames 3 or 4
        # pixels wide and refused for their size, which misleads.
        raise ValueError(f"{name} of shape {arr.shape} looks like colour (height, width, channels); frames are "
                         "8-bit grey, (H, W) or (N, H, W): calvane.read gives a colour file's grey frames and "
                         "calvane.write(..., like=image) puts its coloured pixels back")
    return arr


def _region_mask(frames: np.ndarray, region, image=None, coloured=None) -> Optional[np.ndarray]:
    """The region as a (H, W) uint8 mask found on the first frame, or None
    for the whole frame. For a colour :class:`Image`, or given the first
    frame's ``coloured`` pixels, the automatic region leaves them out of
    tissue and overlays, as the tool does."""
    if region is None:
        region = "auto"
    if coloured is not None:
        coloured = np.asarray(coloured)
        if coloured.shape != frames.shape[-2:]:
            raise ValueError(f"coloured must have the frame's shape {frames.shape[-2:]}, got {coloured.shape}")
        coloured = (coloured != 0).view(np.uint8)
    elif isinstance(image, Image) and image.coloured is not None:
        coloured = image.coloured[0].view(np.uint8)
    # "" goes to the choice parser too, which names the choices, as the tool's --region "" does;
    # so do numbers and commas that are no rectangle ("-1,0,10,10"), which it names as such.
    if isinstance(region, str) and (region in ("auto", "full") or set(region) <= set("0123456789,") or
                                    ("," in region and set(region) <= set("0123456789,-+. "))):
        return _calvane.region_mask(frames, region, None, coloured)
    if isinstance(region, (tuple, list)) and len(region) == 4 and np.ndim(region) == 1:
        if not all(isinstance(v, numbers.Integral) and not isinstance(v, bool) and v >= 0 for v in region):
            raise ValueError(f"region rectangle needs four non-negative integers (x, y, width, height), got {region!r}")
        return _calvane.region_mask(frames, ",".join(str(int(v)) for v in region), None)
    if isinstance(region, (str, bytes, os.PathLike)):
        mask_file = read(region)
        if len(mask_file.frames) != 1:
            raise ValueError(f"region mask {os.fsdecode(region)!r} holds {len(mask_file.frames)} frames, not one")
        mask = mask_file.frames[0]
    else:
        mask = np.asarray(region)
        if mask.ndim != 2:
            raise ValueError(f"region mask must be 2-D (height, width), got shape {mask.shape}")
        mask = (mask != 0).view(np.uint8)
    return _calvane.region_mask(frames, "", mask)


def scan_region(image, region=None, *, coloured=None) -> Optional[np.ndarray]:
    """The region :func:`despeckle` filters, as a mask to reuse.

    Finding the scan area (``region="auto"``, the default) takes longer than
    filtering a frame (several milliseconds at 640x480): a program that
    filters frames one by one finds it once and passes the mask on::

        mask = calvane.scan_region(first_frame)
        for frame in frames:
            calvane.despeckle(frame, preset=settings, region=mask)

    Args:
        image: uint8 array, (H, W) or (N, H, W); the region is found on the
            first frame.
        region: as for :func:`despeckle`.
        coloured: for a colour frame whose luminance ``image`` is, a (H, W)
            mask of its coloured pixels (colour Doppler, colour bars),
            nonzero where coloured: the automatic region then also leaves
            out a colour bar's grey strip and labels, and ROI boxes drawn
            through the flow. An :class:`Image` from :func:`read` brings its
            own.

    Returns:
        A (H, W) bool array, True inside the region, or None when the region
        is the whole frame.
    """
    frames = _frames(image)
    if isinstance(region, str) and region == "full":
        return None
    mask = _region_mask(frames, region, image, coloured)
    return None if mask is None else mask.astype(bool)


def _preset(frames: np.ndarray, preset: str, mask: Optional[np.ndarray]) -> Settings:
    if preset == "standard":
        return _STANDARD
    return Settings(*_calvane.preset_settings(frames, preset, mask))


def _without_colour(image, frames: np.ndarray, mask: Optional[np.ndarray]):
    """(estimate mask, per-frame masks) for an :class:`Image` with coloured
    pixels: the region less the pixels coloured in the frames the estimate
    looks at, and each frame's region less its own coloured pixels. Colour
    is no echo, and its brightness would bleed into the tissue around it.
    (mask, mask) for anything else."""
    coloured = image.coloured if isinstance(image, Image) else None
    if coloured is None or not coloured.any():
        return mask, mask
    inside = np.ones(frames.shape[-2:], bool) if mask is None else mask.astype(bool)
    looked_at = inside & ~coloured[:_calvane.ESTIMATE_FRAMES].any(axis=0)
    return looked_at.view(np.uint8), (inside[None] & ~coloured).view(np.uint8)


def estimate_settings(image, *, region=None) -> Settings:
    """Filter settings estimated from the frame (or cine stack) itself.

    The estimate measures the speckle of textured tissue (black background,
    saturated pixels and overlays left out) and the gradients the edge map
    sees there, and maps them to the five settings by numbers calibrated on
    a family of simulated phantoms. For a stack it is made once, on the
    first frames, so that the settings do not flicker from frame to frame.
    Deterministic and cheap (under a tenth of a filter call).

    Args:
        image: uint8 array, (H, W) or (N, H, W).
        region: where to measure, as for :func:`despeckle` (default: the
            scan area found automatically).

    Returns:
        The :class:`Settings` that ``preset="auto"`` uses for this image.
    """
    frames = _frames(image)
    mask = _region_mask(frames, region, image)
    return _preset(frames, "auto", _without_colour(image, frames, mask)[0])


def despeckle(
    image,
    *,
    preset: Union[str, Settings] = "auto",
    levels: Optional[int] = None,
    sigma: Optional[float] = None,
    gradth: Optional[int] = None,
    edge: Optional[float] = None,
    coeffexp: Optional[float] = None,
    mode: int = 0,
    filtertype: int = 6,
    region=None,
    backend: str = "cpu",
    out: Optional[np.ndarray] = None,
) -> np.ndarray:
    """Reduce the speckle of an 8-bit greyscale frame or cine stack.

    Args:
        image: uint8 array. (H, W) is one frame; (N, H, W) a cine stack whose
            frames are filtered one by one with one set of settings. Any
            strided view is accepted; the input is never modified (unless
            ``out`` is the input). An :class:`Image` from :func:`read`
            is filtered as the tool filters the file: its coloured pixels
            stay out of what the filter sees (they keep their grey here, and
            :func:`write` with ``like=`` puts their colour back).
        preset: where the settings come from: ``"auto"`` estimates them
            from the image (once for a stack, so they do not flicker),
            ``"soft"`` and ``"strong"`` scale the estimate down and up,
            ``"standard"`` is the tool's fixed defaults (levels 5, sigma 32,
            gradth 24, edge 0.2, coeffexp 0.5); or a :class:`Settings`, as
            :func:`estimate_settings` returns. The single settings below
            override the preset's.
        levels: wavelet levels, 0..9. More levels reach coarser speckle; 0
            only decimates, clamps and restores.
        sigma: soft-threshold of the finest level's detail coefficients,
            doubled per coarser level, 0..1e6. Larger removes more speckle
            and more fine texture; below 1 acts as 1.
        gradth: gradient threshold of the edge map, 0..1000000: 5 * gradth
            at level 0, doubled per level. A position whose structure-tensor
            eigenvalue exceeds its square is an edge: its detail coefficients
            are kept (only scaled) and it is sharpened. Too small marks
            speckle as edges and draws it into streaks.
        edge: edge-enhancement strength on levels 0 and 1, attenuated by
            2**-0.5 per coarser level, 0..1e6; 0 (anything up to 1e-5) turns
            the edge map off so every coefficient is thresholded.
        coeffexp: tilt of the detail gain across levels, -100..100:
            positive values lower the gain of fine levels relative to coarse
            ones at equal total weighted energy; 0 gives gain 1 everywhere.
        mode: decimation before filtering, undone by linear interpolation
            afterwards: 0 full resolution, 1 every 2nd column, 2 every 2nd
            column and row, 3 and 4 every 3rd / 4th column and row. Higher
            modes are faster and smooth more.
        filtertype: 6 for the 16-tap Symlet (sym8), 2 for the 8-tap one
            (sym4, faster).
        region: which pixels the filter may change; every pixel outside
            (labels, calipers, colour bars, the black border around a
            sector) is kept bit for bit. The filter runs on the region's
            bounding box. ``None`` or ``"auto"`` (the default, as in the
            tool): the scan area found on the first frame — the largest
            connected area of speckle texture, thin bright overlay glyphs
            inside it left out; ``"full"``: the whole frame; ``(x, y,
            width, height)`` (a tuple or list) or ``"X,Y,W,H"``: a rectangle; a (H, W) array:
            a mask, nonzero inside; any other string or path: a mask image
            file of the frame's size. The settings estimate also looks only
            inside the region. Finding the scan area costs more than
            filtering a frame: for frames filtered one by one, find it once
            with :func:`scan_region` and pass the mask.
        backend: ``"cpu"`` (the multi-core CPU library) or ``"opencl"``
            (the OpenCL back-end on a CPU device, when the package was built
            with it; always the 16-tap filter, modes 0 to 2; results equal
            the CPU's up to rounding). :func:`backends` lists what this
            build has.
        out: optional uint8 array of the image's shape that receives the
            result (any strides); it may be ``image`` itself to filter in
            place.

    Returns:
        The filtered frames (``out`` when given, otherwise a new C-ordered
        array of the image's shape).

    Raises:
        ValueError: wrong dtype or shape, a setting out of range, or a frame
            the filter cannot take (working size outside 16..3000 on either
            side), with the command-line tool's message. Nothing is written
            then.
        RuntimeError: the chosen back-end is not available or failed.
    """
    frames = _frames(image)
    if not isinstance(preset, (Settings, str)):
        raise ValueError(f"preset must be a name ({', '.join(PRESETS)}) or a Settings, got {type(preset).__name__}")
    if isinstance(preset, str) and preset not in PRESETS:
        raise ValueError(f"unknown preset {preset!r} (choose from {', '.join(PRESETS)}, or pass a Settings)")
    mask = None if isinstance(region, str) and region == "full" else _region_mask(frames, region, image)
    estimate_mask, mask = _without_colour(image, frames, mask)
    if isinstance(preset, Settings):
        base = preset
    elif None not in (levels, sigma, gradth, edge, coeffexp):
        base = _STANDARD  # every setting given: nothing to estimate
    else:
        base = _preset(frames, preset, estimate_mask)
    overrides = {k: v for k, v in (("levels", levels), ("sigma", sigma), ("gradth", gradth), ("edge", edge),
                                   ("coeffexp", coeffexp)) if v is not None}
    s = dataclasses.replace(base, **overrides) if overrides else base
    if type(mode) is not int or not 0 <= mode <= 4:
        mode = _check_int("mode", mode)
    if isinstance(filtertype, bool) or filtertype not in (2, 6):
        raise ValueError(f"filtertype needs 2 or 6, got {filtertype!r}")
    if backend == "opencl" and (filtertype != 6 or mode > 2):
        raise ValueError("the OpenCL back-end runs the 16-tap filter (filtertype 6) in modes 0 to 2 only")

    if out is None:
        out = np.empty(frames.shape, np.uint8)
    else:
        if not isinstance(out, np.ndarray) or out.dtype != np.uint8 or out.shape != frames.shape:
            raise ValueError("out must be a uint8 numpy array of the image's shape "
                             f"{frames.shape}")
        if not out.flags.writeable:
            raise ValueError("out is read-only")
        # Filtering reads each frame after the previous one was written:
        # an out that overlaps the input other than exactly gets a copy of it.
        if np.may_share_memory(out, frames) and not (
                out.__array_interface__["data"][0] == frames.__array_interface__["data"][0]
                and out.strides == frames.strides):
            frames = frames.copy()
    _calvane.filter(frames, out, s.levels, s.sigma, s.gradth, s.edge, s.coeffexp, mode,
                    int(filtertype), backend, mask)
    return out


@dataclass(frozen=True, eq=False)
class Image:
    """Frames read from a file by :func:`read`, with what writing them back
    needs.

    ``numpy.asarray(image)`` (and so :func:`despeckle`) sees ``frames``.
    Pass the image as ``like`` to :func:`write` to write filtered frames with
    the input's metadata: a DICOM object's attributes (patient, study, frame
    timing, ...), a colour image's coloured pixels, the format's details.

    Attributes:
        frames: uint8 array (N, H, W), always 3-D (N is 1 for a single
            image), in display order: MONOCHROME1 and min-is-white inputs are
            inverted, deeper samples mapped to 8 bits through ``window``, a
            colour image's pixels converted to their luminance.
        format: "PGM", "PNG", "TIFF" or "DICOM".
        photometric: the input's colour model, e.g. "MONOCHROME2", "RGB".
        bits_stored: bits per sample of the input.
        window: (lo, hi) stored values mapped to 0 and 255, or None for
            8-bit input.
        window_source: where the window came from: "none", "given" (the
            ``window`` argument of :func:`read`), "dicom" (the object's VOI
            window), "dicom_lut" (the object's VOI LUT table; ``window`` is
            the range it covers) or "min_max" (the stored values' range).
        colour: whether the input has coloured pixels (kept bit for bit on
            writing; only grey pixels take filtered values).
        coloured: bool array (N, H, W), True where the pixel is coloured
            (colour Doppler, colour bars, coloured annotations), or None for
            a grey image. :func:`despeckle` given the image leaves these
            pixels out of what the filter sees, as the tool does.
    """

    frames: np.ndarray
    format: str
    photometric: str
    bits_stored: int
    window: Optional[Tuple[float, float]]
    window_source: str
    colour: bool
    coloured: Optional[np.ndarray] = dataclasses.field(repr=False)
    _source: object = dataclasses.field(repr=False)

    def __repr__(self) -> str:
        n, h, w = self.frames.shape
        return (f"Image({n} frame{'s' if n != 1 else ''} of {w}x{h}, {self.format} {self.photometric}, "
                f"{self.bits_stored} bits{', colour' if self.colour else ''})")

    def __array__(self, dtype=None, copy=None):
        if dtype is not None and np.dtype(dtype) != self.frames.dtype:
            return self.frames.astype(dtype)
        return self.frames.copy() if copy else self.frames

    @property
    def shape(self) -> Tuple[int, int, int]:
        return self.frames.shape


def read(path, *, window: Optional[Tuple[float, float]] = None) -> Image:
    """Read an image or DICOM file: every frame, as 8-bit grey.

    The same reader as the command-line tool: PGM (P5; several images back
    to back are a cine), PNG (grey of 1..16 bits, RGB, palette; an animated
    PNG is read as a cine, every frame), TIFF (every page a frame),
    DICOM (grey of 8..16 bits, MONOCHROME1/2, RGB, YBR, palette;
    uncompressed, deflated, RLE and the JPEG syntaxes DCMTK decodes).

    Args:
        path: file name (str, bytes or os.PathLike).
        window: (lo, hi) for samples deeper than 8 bits, two finite
            numbers with lo below hi; by default the DICOM object's VOI
            window when it has one, else the minimum and maximum of the
            stored values over all frames.

    Returns:
        An :class:`Image`.

    Raises:
        OSError: the file cannot be read, or its contents are not an image
            the reader takes (with the tool's one-line message).
        ValueError: a window that is not (lo, hi) with lo below hi.
    """
    if window is not None:
        # As the tool's --window: a reversed, empty or NaN window would map
        # every sample to one grey without a word.
        try:
            lo, hi = (float(v) for v in window)
        except (TypeError, ValueError):
            raise ValueError(f"window needs (min, max), two numbers, got {window!r}") from None
        if not (math.isfinite(lo) and math.isfinite(hi) and lo < hi):
            raise ValueError(f"window needs (min, max) with min below max, got {window!r}")
        window = (lo, hi)
    frames, source, fmt, photometric, bits, win, win_source, coloured = _calvane.read(os.fsdecode(path), window)
    if coloured is not None:
        coloured = coloured.view(bool)
    return Image(frames, fmt, photometric, bits, win, win_source, coloured is not None, coloured, source)


def write(path, frames, like: Optional[Image] = None, *, derivation: Optional[str] = None) -> None:
    """Write frames to a file in the format its extension names.

    ``.png``, ``.pgm``, ``.tif``/``.tiff`` or ``.dcm`` (any case). The file
    is written to a temporary file in the same folder and renamed into place,
    so a failure never leaves a partial file; an existing file keeps its
    permission bits.

    Args:
        path: file name (str, bytes or os.PathLike).
        frames: uint8 array (H, W) or (N, H, W), or an :class:`Image`.
        like: the :class:`Image` the frames were read as (by default
            ``frames`` itself when it is one). Its metadata goes into the
            output: as DICOM, the input's attributes with new SOP Instance
            and Series Instance UIDs, ImageType DERIVED\\SECONDARY and
            ``derivation`` as DerivationDescription; a colour input's
            coloured pixels restored bit for bit. Without it, DICOM output
            is a Secondary Capture object.
        derivation: DICOM only: what was done to the frames, e.g. the
            filter's settings (default "calvane speckle reduction").

    Raises:
        ValueError: wrong dtype or shape, frames of another shape than
            ``like``'s, an extension that names no format, or frames the
            format cannot hold (several frames as PNG, colour as PGM).
        OSError: the file cannot be written.
    """
    if isinstance(frames, Image):
        like = frames if like is None else like
        frames = frames.frames
    arr = np.asarray(frames)
    if arr.dtype != np.uint8:
        raise ValueError(f"frames must be uint8 (8-bit grey), got {arr.dtype}")
    if like is not None and not isinstance(like, Image):
        raise ValueError(f"like must be an Image returned by calvane.read, got {type(like).__name__}")
    _calvane.write(os.fsdecode(path), arr, None if like is None else like._source,
                   "calvane speckle reduction" if derivation is None else str(derivation))


def backends() -> list:
    """Back-ends this build can run: ``"cpu"``, and ``"opencl"`` when built."""
    return list(_calvane.backends())


def code_path() -> str:
    """The CPU code path the filter takes on this processor: SSE, AVX or FMA."""
    return _calvane.code_path()
