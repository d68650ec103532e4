"""Calls from several threads at once, and other threads running meanwhile."""

import os
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import calvane
from conftest import STANDARD, speckle_frame


def test_concurrent_calls_give_the_bytes_of_single_calls():
    # Different geometries and settings side by side, so that calls sharing
    # buffers or settings would show.
    jobs = [(speckle_frame(64 + 16 * (i % 4), 96 + 8 * i, seed=i), 2 + i % 4, i % 3) for i in range(12)]
    single = [calvane.despeckle(f, preset=STANDARD, region="full", levels=lv, mode=m) for f, lv, m in jobs]
    with ThreadPoolExecutor(6) as pool:
        for _ in range(3):
            results = list(pool.map(lambda j: calvane.despeckle(j[0], preset=STANDARD, region="full", levels=j[1], mode=j[2]), jobs))
            for got, want in zip(results, single):
                np.testing.assert_array_equal(got, want)


def test_other_threads_run_while_a_stack_is_filtered():
    frame = speckle_frame(240, 320, seed=9)
    frames = 4
    while True:
        # The same frame N times: a read-only view whose frames are 0 bytes apart.
        stack = np.broadcast_to(frame, (frames, *frame.shape))
        span, ticks, result = _filter_while_ticking(stack)
        if span[1] - span[0] >= 0.02 or frames >= 4096:
            break
        frames *= 2
    # While the call holds the GIL no other Python code runs, so no tick could
    # fall inside it; released, the main thread wakes every millisecond.
    inside = [t for t in ticks if span[0] + 0.001 < t < span[1] - 0.001]
    assert len(inside) >= 3, (len(inside), span[1] - span[0])
    np.testing.assert_array_equal(result[-1], calvane.despeckle(frame, preset=STANDARD, region="full"))


def _filter_while_ticking(stack):
    """Filters `stack` in a worker thread while this thread sleeps in steps of
    a millisecond (sleeping, not spinning, so as not to take a processor from
    the filter's team); the call's start and end, the tick times, the result."""
    done = threading.Event()
    span, out = [], {}

    def work():
        span.append(time.perf_counter())
        out["result"] = calvane.despeckle(stack, preset=STANDARD, region="full")
        span.append(time.perf_counter())
        done.set()

    worker = threading.Thread(target=work)
    ticks = []
    worker.start()
    while not done.is_set():
        time.sleep(0.001)
        ticks.append(time.perf_counter())
    worker.join()
    return span, ticks, out["result"]


def test_thread_budget_changes_no_byte(tmp_path):
    # OMP_NUM_THREADS sets the threads a process uses (1 in Dask's workers);
    # a stack of 7 frames runs on 1, 3 or all of them with the same result.
    stack = np.stack([speckle_frame(72, 100, seed=s) for s in range(7)])
    np.save(tmp_path / "in.npy", stack)
    want = calvane.despeckle(stack, preset=STANDARD, region="full", levels=4)
    script = ("import sys, numpy as np, calvane; s = np.load(sys.argv[1]); "
              "np.save(sys.argv[2], calvane.despeckle(s, preset=calvane.Settings(4, 32.0, 24, 0.2, 0.5), region='full'))")
    for threads in ("1", "3"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", script, str(tmp_path / "in.npy"), str(tmp_path / "out.npy")],
                       env=env, check=True)
        np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), want, err_msg=threads)
