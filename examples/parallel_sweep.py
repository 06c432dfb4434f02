"""Dose behind a concrete wall with a steel liner, for 100,000 designs, on every core.

Each design is a (concrete, steel) thickness pair in front of a Co-60 point source. The
designs are cut into chunks; a ProcessPoolExecutor sends each chunk with the materials, the
source and the build-up model to a worker (they pickle as plain data) and gets the CalcResult
objects back. The same sweep is run once in this process to show the speed-up and that the
answers are identical.

    python examples/parallel_sweep.py                  # 100,000 designs, one worker per core
    python examples/parallel_sweep.py --designs 20000 --workers 4
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import time

import halcyte_core as hc

CONCRETE = hc.Material({"H": 0.01, "O": 0.53, "Si": 0.34, "Ca": 0.044, "Al": 0.034, "Fe": 0.014, "Na": 0.016}, 2.3)
STEEL = hc.Material({"Fe": 0.98, "C": 0.02}, 7.85)
CO60 = hc.Source("photon", [(1.1732e6, 1.0), (1.3325e6, 1.0)])
BUILDUP = hc.BuildupModel.ans643("concrete")
ACTIVITY_BQ = 3.7e10 * 2  # 1 Ci of Co-60: two photons per decay


CONCRETE_STEPS = 400  # 10 to 109.75 cm in steps of 0.25 cm


def designs(count: int) -> list[tuple[float, float]]:
    """(concrete_cm, steel_cm) on a grid: 400 concrete thicknesses times count / 400 steel liners of 0.5-5 cm."""
    steel_steps = max(count // CONCRETE_STEPS, 1)
    return [(10.0 + 0.25 * i, 0.5 + 4.5 * j / steel_steps) for i in range(CONCRETE_STEPS) for j in range(steel_steps)]


def sweep(chunk: list[tuple[float, float]], concrete: hc.Material, steel: hc.Material, source: hc.Source,
          buildup: hc.BuildupModel) -> list[hc.CalcResult]:
    return [hc.calculate_dose([hc.Layer(c, concrete), hc.Layer(s, steel)], source, "AP", buildup).scale(ACTIVITY_BQ)
            for c, s in chunk]


def main() -> None:
    parser = argparse.ArgumentParser(description="Dose for many shield designs on every core.")
    parser.add_argument("--designs", type=int, default=100_000)
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--chunk", type=int, default=2_000, help="designs per task")
    args = parser.parse_args()

    todo = designs(args.designs)
    chunks = [todo[i:i + args.chunk] for i in range(0, len(todo), args.chunk)]

    start = time.perf_counter()
    serial = [r for chunk in chunks for r in sweep(chunk, CONCRETE, STEEL, CO60, BUILDUP)]
    serial_s = time.perf_counter() - start

    start = time.perf_counter()
    with concurrent.futures.ProcessPoolExecutor(max_workers=args.workers) as pool:
        tasks = [pool.submit(sweep, chunk, CONCRETE, STEEL, CO60, BUILDUP) for chunk in chunks]
        parallel = [r for task in tasks for r in task.result()]
    parallel_s = time.perf_counter() - start

    assert [r.dose for r in parallel] == [r.dose for r in serial], "workers must give the same answers"
    print(f"{len(todo)} designs: one process {serial_s:.2f} s, {args.workers} workers {parallel_s:.2f} s "
          f"(pool start-up included): speed-up {serial_s / parallel_s:.1f}x on {os.cpu_count()} cores")

    steel_steps = len(todo) // CONCRETE_STEPS
    print("\nSv/h at the wall, 1 Ci Co-60, behind a 0.5 cm steel liner:")
    for i in range(0, CONCRETE_STEPS, 40):
        (concrete_cm, _), dose = todo[i * steel_steps], parallel[i * steel_steps].dose
        assert dose is not None  # a dose calculation always has one
        print(f"  {concrete_cm:6.1f} cm of concrete  {dose * 3600:.3e}")

if __name__ == "__main__":
    main()
