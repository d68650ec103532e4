"""What calvane.despeckle costs beyond the C call, on one 640x480 frame.

Times, one call of each in turn so that machine noise hits all alike:
  C        the library call alone, timed inside the extension (same code,
           same buffers, no Python),
  ctypes   spfilter2 of libcalvane.so through ctypes (with --library),
  python   calvane.despeckle(frame, preset=settings, region="full"): argument
           checks, a new output array, the copy of the frame into it, the call,
  python+out  the same into a preallocated out=.
Prints the median of each and the ratios to C. Run in the venv that has the
package: python bench/python_overhead.py [--library build/cpu/libcalvane.so]
"""

import argparse
import ctypes
import os
import statistics
import time

import numpy as np

import calvane
from calvane import _calvane


def speckle(height, width, seed=0):
    rng = np.random.default_rng(seed)
    return np.clip(40 * np.log1p(8 * rng.rayleigh(1.0, (height, width))), 0, 255).astype(np.uint8)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--library", help="libcalvane.so for the ctypes column")
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--calls", type=int, default=25, help="calls per round and column")
    ap.add_argument("--size", default="640x480")
    ap.add_argument("--thread-time", action="store_true",
                    help="time the calling thread's processor time instead of the wall clock: immune to a busy "
                         "machine, but meaningful only with a team of one (OMP_NUM_THREADS=1, no --library)")
    args = ap.parse_args()
    w, h = (int(v) for v in args.size.split("x"))
    frame = speckle(h, w)
    s = calvane.Settings(levels=4, sigma=32.0, gradth=24, edge=0.2, coeffexp=0.5)
    region = "full"

    columns = {"C": [], "python": [], "python+out": []}
    spf = None
    if args.library:
        lib = ctypes.CDLL(os.path.abspath(args.library))
        spf = lib.spfilter2
        u8 = ctypes.POINTER(ctypes.c_uint8)
        spf.argtypes = [u8, u8] + [ctypes.c_int32] * 4 + [ctypes.c_double] * 3 + [ctypes.c_int32] * 3
        buf, packed = frame.copy(), np.empty_like(frame)
        pbuf, ppacked = (a.ctypes.data_as(u8) for a in (buf, packed))
        columns["ctypes"] = []

    out = np.empty_like(frame)
    clock = time.thread_time if args.thread_time else time.perf_counter

    def c_call():
        return _calvane.time_library_calls(frame, s.levels, s.sigma, s.gradth, s.edge, s.coeffexp, 0, 6, 1,
                                           args.thread_time)[0]

    def timed(fn):
        def run():
            t0 = clock()
            fn()
            return clock() - t0
        return run

    runners = {
        "C": c_call,
        "python": timed(lambda: calvane.despeckle(frame, preset=s, region=region)),
        "python+out": timed(lambda: calvane.despeckle(frame, preset=s, region=region, out=out)),
    }
    if spf:
        runners["ctypes"] = timed(lambda: spf(pbuf, ppacked, w, w, h, s.gradth, s.edge, s.sigma, s.coeffexp, 0,
                                              s.levels, 6))
    names = list(runners)
    for i in range(args.calls * 2):  # warm-up
        runners[names[i % len(names)]]()
    # One call of each in turn, the order rotating, so that noise from the
    # rest of the machine falls on every column alike.
    for i in range(args.rounds * args.calls):
        k = i % len(names)
        for name in names[k:] + names[:k]:
            columns[name].append(runners[name]())

    base = statistics.median(columns["C"])
    print(f"{w}x{h}, levels {s.levels}, 16-tap filter, code path {calvane.code_path()}, "
          f"{os.cpu_count()} processors, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, "
          f"load average {os.getloadavg()[0]:.2f}, {'thread processor time' if args.thread_time else 'wall clock'}")
    print(f"{'':12s} {'median':>10s} {'vs C':>8s}")
    for name, times in columns.items():
        m = statistics.median(times)
        print(f"{name:12s} {m * 1e3:8.3f} ms {m / base:7.3f}x")


if __name__ == "__main__":
    main()
