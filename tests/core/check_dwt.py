"""check_dwt.py DWT_STEP PATH: one analysis step of code path PATH (0 SSE,
1 AVX, 2 FMA, 3 AVX-512) against PyWavelets' dwt2 in symmetric (half-sample)
mode. pywt's cV is our hi_fast, its cH our hi_slow (core/pipeline.hpp)."""
import os
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import pywt
except ImportError:
    print("PyWavelets or numpy missing: skipped")
    sys.exit(77)

tool, path = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(1234)
failures = 0
checked = 0
with tempfile.TemporaryDirectory() as tmp:
    src, dst = os.path.join(tmp, "in.f32"), os.path.join(tmp, "out.f32")
    for L, name in ((8, "sym4"), (16, "sym8")):
        for w, h in ((64, 48), (101, 37), (16, 15), (333, 250)):
            if min(w, h) < L - 1:
                continue
            x = (rng.random((h, w)) * 255).astype(np.float32)
            x.tofile(src)
            ca, (ch, cv, cd) = pywt.dwt2(x.astype(np.float64), name, mode="symmetric")
            r = subprocess.run([tool, path, str(L), str(w), str(h), src, dst])
            if r.returncode == 77:
                print(f"path {path} cannot run on this processor: skipped")
                sys.exit(77)
            if r.returncode != 0:
                print(f"dwt_step failed for path {path}")
                failures += 1
                continue
            out = np.fromfile(dst, dtype=np.float32)
            h1, w1 = ca.shape
            parts = out.reshape(4, h1, w1)
            bands = ("approximation", "hi_fast", "hi_slow", "hi_both")
            for got, want, band in zip(parts, (ca, cv, ch, cd), bands):
                err = np.max(np.abs(got - want))
                if err > 2e-3:
                    print(f"L={L} {w}x{h} path {path} {band}: max error {err}")
                    failures += 1
            checked += 1
print(f"{checked} analysis steps compared with pywt.dwt2")
sys.exit(1 if failures or not checked else 0)
