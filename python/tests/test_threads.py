"""Calls from several threads at once, and other threads running meanwhile."""

import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import calvane
from conftest import STANDARD, speckle_frame, speckle_stack


def test_concurrent_calls_give_the_bytes_of_single_calls():
    # Different geometries and settings side by side, so that calls sharing
    # buffers or settings would show.
    jobs = [(speckle_frame(64 + 16 * (i % 4), 96 + 8 * i, seed=i), 2 + i % 4, i % 3) for i in range(12)]
    single = [calvane.despeckle(f, preset=STANDARD, levels=lv, mode=m) for f, lv, m in jobs]
    with ThreadPoolExecutor(6) as pool:
        for _ in range(3):
            results = list(pool.map(lambda j: calvane.despeckle(j[0], preset=STANDARD, levels=j[1], mode=j[2]), jobs))
            for got, want in zip(results, single):
                np.testing.assert_array_equal(got, want)


def test_other_threads_run_while_a_stack_is_filtered():
    frames = speckle_stack(40, 480, 640, seed=9)
    done = threading.Event()
    result = {}

    def work():
        result["out"] = calvane.despeckle(frames, preset=STANDARD)
        done.set()

    worker = threading.Thread(target=work)
    ticks = 0
    worker.start()
    # With the GIL held through the stack this loop could not run again
    # until the worker finished; released, it wakes every millisecond. (It
    # sleeps rather than spins, so as not to take a processor from the
    # filter's team.)
    while not done.is_set():
        time.sleep(0.001)
        ticks += 1
    worker.join()
    assert ticks >= 5, ticks
    np.testing.assert_array_equal(result["out"][5], calvane.despeckle(frames[5], preset=STANDARD))
