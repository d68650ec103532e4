"""The Dask example on a small local cluster: two worker processes."""

import importlib.util

import numpy as np
import pytest

import calvane
from conftest import ROOT, STANDARD, dicom_attributes, make_dicom_cine, speckle_stack

distributed = pytest.importorskip("dask.distributed")


def _example():
    module_spec = importlib.util.spec_from_file_location("dask_filter_folder", ROOT / "examples" / "dask_filter_folder.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def test_folder_of_dicom_cines_on_two_workers(tmp_path):
    example = _example()
    src, dst = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    cines = {f"cine{i}.dcm": speckle_stack(2 + i, 64, 80, seed=10 * i) for i in range(4)}
    for name, frames in cines.items():
        make_dicom_cine(src / name, frames, PatientName=f"Patient^{name}")
    (src / "broken.dcm").write_bytes(b"DICM but not really")
    (src / "notes.txt").write_text("not an image")

    settings = dict(preset=STANDARD, levels=3)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        frames, failures = example.filter_folder(client, src, dst, **settings)
        # The tasks ran in the worker processes, not here.
        assert len(client.scheduler_info()["workers"]) == 2

    assert frames == sum(len(f) for f in cines.values())
    assert list(failures) == [str(src / "broken.dcm")] and "OSError" in failures[str(src / "broken.dcm")]
    for name, frames in cines.items():
        np.testing.assert_array_equal(calvane.read(dst / name).frames, calvane.despeckle(frames, **settings))
        assert dicom_attributes(dst / name)["PatientName"] == f"Patient^{name}"
    assert not (dst / "broken.dcm").exists() and not (dst / "notes.txt").exists()
