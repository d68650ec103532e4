"""The filter and the settings estimate through the built libcalvane (ctypes)."""
import ctypes
import os

import numpy as np


class Settings(ctypes.Structure):
    _fields_ = [("levels", ctypes.c_int32), ("sigma", ctypes.c_double), ("gradth", ctypes.c_int32),
                ("edge", ctypes.c_double), ("coeffexp", ctypes.c_double)]

    def as_tuple(self):
        return (self.levels, self.sigma, self.gradth, self.edge, self.coeffexp)

    def __repr__(self):
        return (f"levels {self.levels}, sigma {self.sigma:g}, gradth {self.gradth}, "
                f"edge {self.edge:g}, coeffexp {self.coeffexp:g}")


STANDARD = Settings(5, 32.0, 24, 0.2, 0.5)


class Lib:
    def __init__(self, path):
        self.lib = ctypes.CDLL(os.path.abspath(path))
        f = self.lib.spfilter2
        f.restype = ctypes.c_int32
        f.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                      ctypes.c_int32, ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_int32,
                      ctypes.c_int32, ctypes.c_int32]
        self.has_estimate = hasattr(self.lib, "calvane_estimate_settings")
        if self.has_estimate:
            e = self.lib.calvane_estimate_settings
            e.restype = ctypes.c_int32
            e.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p,
                          ctypes.POINTER(Settings)]

    def filter(self, img, s, mode=0, filtertype=6):
        out = np.ascontiguousarray(img, dtype=np.uint8).copy()
        packed = np.empty_like(out)
        h, w = out.shape
        self.lib.spfilter2(out.ctypes.data, packed.ctypes.data, w, w, h, int(s.gradth), float(s.edge),
                           float(s.sigma), float(s.coeffexp), mode, int(s.levels), filtertype)
        return out

    def estimate(self, img, mask=None):
        a = np.ascontiguousarray(img, dtype=np.uint8)
        h, w = a.shape
        m = None if mask is None else np.ascontiguousarray(mask, dtype=np.uint8)
        s = Settings()
        r = self.lib.calvane_estimate_settings(a.ctypes.data, w, w, h, None if m is None else m.ctypes.data,
                                               ctypes.byref(s))
        if r != 0:
            raise ValueError("calvane_estimate_settings rejected the frame")
        return s
