"""Dose behind a concrete wall with a steel liner, for a million designs, on every CPU this process
may use.

Each design is a (concrete, steel) thickness pair in front of a Co-60 point source, with the
ANSI/ANS-6.4.3 build-up of concrete. The designs are numbered on a grid; a ProcessPoolExecutor
sends each worker a range of design numbers with the materials, the source and the build-up
model (they pickle as plain data) and gets the doses back as one array of floats, so the
processes spend their time computing rather than pickling results. The same sweep is run once in
this process to show the speed-up and that the answers are identical.

    python examples/parallel_sweep.py                   # 1,000,000 designs, one worker per usable CPU
    python examples/parallel_sweep.py --designs 200000 --workers 4

The same sweep on a cluster: examples/dask_sweep.py. Figures: docs/guide.md.
"""

from __future__ import annotations

import argparse
import array
import concurrent.futures
import os
import time

import halcyte_core as hc

CONCRETE = hc.Material.named("concrete")
STEEL = hc.Material.named("carbon_steel")
CO60 = hc.Source("photon", [(1.1732e6, 1.0), (1.3325e6, 1.0)])
BUILDUP = hc.BuildupModel.ans643("concrete")
ACTIVITY_BQ = 3.7e10  # 1 Ci of Co-60
PHOTONS_PER_S = 2 * ACTIVITY_BQ  # two photons per decay: the strength scale() sets

CONCRETE_STEPS = 400  # 10 to 109.75 cm in steps of 0.25 cm


def usable_cpus() -> int:
    """The CPUs this process may run on (a container's or a batch job's share), not the machine's."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # macOS and Windows have no affinity call
        return os.cpu_count() or 1


def design(number: int, count: int) -> tuple[float, float]:
    """(concrete_cm, steel_cm) of design `number` of `count`: 400 concrete thicknesses times
    count / 400 steel liners of 0.5-5 cm."""
    steel_steps = max(count // CONCRETE_STEPS, 1)
    i, j = divmod(number, steel_steps)
    return 10.0 + 0.25 * i, 0.5 + 4.5 * j / steel_steps


def sweep(first: int, stop: int, count: int, concrete: hc.Material, steel: hc.Material, source: hc.Source,
          buildup: hc.BuildupModel) -> array.array:
    """Sv/s at the wall for designs first..stop-1, as an array of doubles."""
    doses = array.array("d")
    for number in range(first, stop):
        concrete_cm, steel_cm = design(number, count)
        shield = [hc.Layer(concrete_cm, concrete), hc.Layer(steel_cm, steel)]
        doses.append(hc.calculate_dose(shield, source, "AP", buildup).scale(PHOTONS_PER_S).dose)
    return doses


def main() -> None:
    parser = argparse.ArgumentParser(description="Dose for many shield designs on every usable CPU.")
    parser.add_argument("--designs", type=int, default=1_000_000)
    parser.add_argument("--workers", type=int, default=usable_cpus())
    parser.add_argument("--chunk", type=int, default=25_000, help="designs per task")
    args = parser.parse_args()

    count = CONCRETE_STEPS * max(args.designs // CONCRETE_STEPS, 1)
    ranges = [(first, min(first + args.chunk, count)) for first in range(0, count, args.chunk)]
    shared = (count, CONCRETE, STEEL, CO60, BUILDUP)

    start = time.perf_counter()
    serial = array.array("d")
    for first, stop in ranges:
        serial.extend(sweep(first, stop, *shared))
    serial_s = time.perf_counter() - start

    start = time.perf_counter()
    parallel = array.array("d")
    with concurrent.futures.ProcessPoolExecutor(max_workers=args.workers) as pool:
        for doses in pool.map(sweep, *zip(*[(first, stop, *shared) for first, stop in ranges])):
            parallel.extend(doses)
    parallel_s = time.perf_counter() - start

    assert parallel == serial, "workers must give the same answers"
    print(f"{count} designs: one process {serial_s:.2f} s, {args.workers} workers {parallel_s:.2f} s "
          f"(pool start-up included): speed-up {serial_s / parallel_s:.1f}x on {usable_cpus()} usable CPUs")

    steel_steps = count // CONCRETE_STEPS
    print("\nSv/h at the wall, 1 Ci Co-60, behind a 0.5 cm steel liner:")
    for i in range(0, CONCRETE_STEPS, 40):
        concrete_cm, _ = design(i * steel_steps, count)
        print(f"  {concrete_cm:6.1f} cm of concrete  {parallel[i * steel_steps] * 3600:.3e}")


if __name__ == "__main__":
    main()
