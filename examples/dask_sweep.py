"""The design sweep of examples/parallel_sweep.py on Dask's distributed scheduler: a LocalCluster
of one single-threaded worker process per usable CPU by default, or any running cluster given by
its scheduler address.

    python -m pip install ".[examples]"
    python examples/dask_sweep.py                                  # a LocalCluster on this machine
    python examples/dask_sweep.py --scheduler tcp://10.0.0.5:8786  # a cluster started elsewhere
    python examples/dask_sweep.py --designs 200000 --workers 4

The workers need halcyte_core installed (the same version); the sweep's own code goes to them with
Client.upload_file. Each task is a range of design numbers: the materials, the source and the
build-up model travel as plain data (they pickle), the doses come back as one array of floats.
The answers are checked against the same sweep in this process. Figures: docs/guide.md.
"""

from __future__ import annotations

import argparse
import array
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

try:
    from dask.distributed import Client, LocalCluster
except ImportError:
    sys.exit("dask_sweep.py needs Dask's distributed scheduler: python -m pip install \".[examples]\" "
             "(or python -m pip install \"dask[distributed]\")")

import parallel_sweep as ps  # noqa: E402  (the sweep itself, shared with the process-pool example)


def main() -> None:
    parser = argparse.ArgumentParser(description="The design sweep on Dask's distributed scheduler.")
    parser.add_argument("--scheduler", help="address of a running scheduler (default: start a LocalCluster)")
    parser.add_argument("--designs", type=int, default=1_000_000)
    parser.add_argument("--workers", type=int, default=ps.usable_cpus(), help="LocalCluster worker processes")
    parser.add_argument("--chunk", type=int, default=25_000, help="designs per task")
    args = parser.parse_args()

    count = ps.CONCRETE_STEPS * max(args.designs // ps.CONCRETE_STEPS, 1)
    ranges = [(first, min(first + args.chunk, count)) for first in range(0, count, args.chunk)]
    shared = (count, ps.CONCRETE, ps.STEEL, ps.CO60, ps.BUILDUP)

    start = time.perf_counter()
    serial = array.array("d")
    for first, stop in ranges:
        serial.extend(ps.sweep(first, stop, *shared))
    serial_s = time.perf_counter() - start

    start = time.perf_counter()
    cluster = None if args.scheduler else LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                                       processes=True, dashboard_address=None)
    with Client(args.scheduler or cluster) as client:
        client.upload_file(str(HERE / "parallel_sweep.py"))
        ready_s = time.perf_counter() - start
        workers = len(client.scheduler_info()["workers"])
        scattered = client.scatter(shared, broadcast=True)
        futures = [client.submit(ps.sweep, first, stop, *scattered, pure=False) for first, stop in ranges]
        distributed = array.array("d")
        for doses in client.gather(futures):
            distributed.extend(doses)
    if cluster is not None:
        cluster.close()
    total_s = time.perf_counter() - start

    assert distributed == serial, "the cluster must give the same answers"
    where = args.scheduler or f"a LocalCluster of {workers} worker processes"
    print(f"{count} designs: one process {serial_s:.2f} s; {where}: {total_s:.2f} s including "
          f"{ready_s:.2f} s to start and connect, {total_s - ready_s:.2f} s of sweeping "
          f"(speed-up {serial_s / total_s:.1f}x overall, {serial_s / (total_s - ready_s):.1f}x once running)")


if __name__ == "__main__":
    main()
