"""Filter every DICOM cine of a folder with Dask: one task per file.

Here on a LocalCluster; the same code runs on a real cluster by giving the
scheduler's address (every worker needs the calvane package and a path to
the files, e.g. a shared file system):

    python examples/dask_filter_folder.py IN_DIR OUT_DIR                 # local cluster
    python examples/dask_filter_folder.py IN_DIR OUT_DIR --workers 8
    python examples/dask_filter_folder.py IN_DIR OUT_DIR --scheduler tcp://host:8786
    python examples/dask_filter_folder.py IN_DIR OUT_DIR --preset strong --levels 4

Each output keeps its input's name and DICOM attributes (new SOP Instance
and Series UIDs, the settings in DerivationDescription). A file that fails
is reported and the others go on; the exit status is 1 when any failed.

Dask starts its worker processes with OMP_NUM_THREADS=1, so each task
filters on one processor and the cluster's parallelism comes from running
many files at once: give a machine as many single-threaded workers as it has
processors.
"""

import argparse
import sys
import time
from pathlib import Path


def filter_file(src, dst, **settings):
    """Reads one file, filters every frame with one set of settings, writes
    it with the input's metadata. Runs on a worker."""
    import calvane

    image = calvane.read(src)
    filtered = calvane.despeckle(image, **settings)
    described = ", ".join(f"{k} {v}" for k, v in sorted(settings.items()))
    calvane.write(dst, filtered, like=image,
                  derivation=f"calvane speckle reduction ({described or 'defaults'})")
    return len(filtered)


def filter_folder(client, in_dir, out_dir, **settings):
    """Submits one task per DICOM file of in_dir (sorted by name) and waits
    for all. Returns (frames filtered, {file: error message})."""
    from dask.distributed import as_completed

    in_dir, out_dir = Path(in_dir), Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    files = sorted(p for p in in_dir.iterdir() if p.is_file() and p.suffix.lower() == ".dcm")
    futures = {client.submit(filter_file, str(p), str(out_dir / p.name), pure=False, **settings): p
               for p in files}
    frames, failures = 0, {}
    for future in as_completed(futures):
        error = future.exception()
        if error is None:
            frames += future.result()
        else:
            failures[str(futures[future])] = f"{type(error).__name__}: {error}"
    return frames, failures


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("in_dir")
    ap.add_argument("out_dir")
    ap.add_argument("--scheduler", help="address of a running Dask scheduler (default: a LocalCluster)")
    ap.add_argument("--workers", type=int, default=None, help="LocalCluster workers (default: one per processor)")
    ap.add_argument("--preset", default="auto")
    for name, kind in (("levels", int), ("sigma", float), ("gradth", int), ("edge", float),
                       ("coeffexp", float), ("mode", int), ("filtertype", int)):
        ap.add_argument(f"--{name}", type=kind)
    args = ap.parse_args(argv)
    settings = {k: v for k, v in vars(args).items()
                if k not in ("in_dir", "out_dir", "scheduler", "workers") and v is not None}

    from dask.distributed import Client, LocalCluster

    start = time.perf_counter()
    if args.scheduler:
        with Client(args.scheduler) as client:
            frames, failures = filter_folder(client, args.in_dir, args.out_dir, **settings)
    else:
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            frames, failures = filter_folder(client, args.in_dir, args.out_dir, **settings)
    for name, message in sorted(failures.items()):
        print(f"{name}: {message}", file=sys.stderr)
    seconds = time.perf_counter() - start
    print(f"{frames} frames filtered, {len(failures)} file(s) failed, {seconds:.1f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
