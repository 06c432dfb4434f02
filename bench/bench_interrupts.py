"""Ctrl-C latency of the long calls: SIGINT sent 0.3 s into a call, the time until the call
raises KeyboardInterrupt (median of --rounds runs), and how long the call takes uninterrupted.

    python bench/bench_interrupts.py [--rounds 3] [--python /path/to/python] [--only case,case]

Each case runs in a child that restores Python's own SIGINT handler, builds its arguments,
prints "ready" and makes the call. --python runs the children with another interpreter (an
older build) for a before-and-after table.
"""
from __future__ import annotations

import argparse
import os
import select
import signal
import statistics
import subprocess
import sys
import textwrap
import time

CHILD = textwrap.dedent("""
    import math, pickle, signal, sys, time
    import halcyte_core as hc
    signal.signal(signal.SIGINT, signal.default_int_handler)

    water = hc.Material({"H2O": 1.0}, 1.0)
    lead = hc.Material({"Pb": 1.0}, 11.35)

    def result(keys):
        r = hc.BuildupResult()
        r.buildup = {k: 2.0 for k in keys}
        r.pk = {k: 1.0 for k in keys}
        r.mc_std_dev = {k: 0.02 for k in keys}
        return r

    case = sys.argv[1]
    if case == "grid_diagnostics":
        layers = [hc.Layer(0.01, water if i % 2 else None) for i in range(100_000)]
        grid = [i * 0.01 for i in range(100_001)]
        call = lambda: hc.grid_diagnostics(grid, layers)
    elif case == "fit_10000_keys":
        keys = [f"dose-AP-neutron-{i}" for i in range(10_000)]
        points, results = [{"t": float(t)} for t in range(1, 9)], [result(keys) for _ in range(8)]
        call = lambda: hc.BuildupFit(points, results)
    elif case == "fit_spline_5000":
        points = [{"t": 1.0 + i % 50, "u": 1.0 + i // 50} for i in range(5_000)]
        results = [result(["flux-neutron"]) for _ in points]
        call = lambda: hc.BuildupFit(points, results)
    elif case == "pickle_spline_3000":
        points = [{"t": 1.0 + i % 50, "u": 1.0 + i // 50} for i in range(3_000)]
        state = pickle.dumps(hc.BuildupFit(points, [result(["flux-neutron"]) for _ in points]))
        call = lambda: pickle.loads(state)
    elif case == "radial_grid_1e6_edges":
        shield = [hc.Layer(10.0, lead)]
        photon = hc.Source("photon", 1e6)
        rise = math.log(hc.importance_at(shield, photon, hc.Quantity.flux(), 0.01 + 1e-6)
                        / hc.importance_at(shield, photon, hc.Quantity.flux(), 10.0))
        call = lambda: hc.build_radial_grid(shield, photon, hc.Quantity.flux(), rise / (1_000_000 - 1.5), 0.0)
    elif case == "dose_5e6_layers":
        layers = [hc.Layer(1e-6, lead)] * 5_000_000
        call = lambda: hc.calculate_dose(layers, hc.Source("photon", 1e6), "AP")
    elif case == "load_dev_zero":
        call = lambda: hc.BuildupResult.load("/dev/zero")
    elif case == "spectrum_2e6_lines":
        lines = [(1e5 + i, 1.0) for i in range(2_000_000)]
        call = lambda: hc.calculate_photon_dose_rate([hc.Layer(10.0, water), hc.Layer(5.0, lead)], lines, "AP")
    print("ready", flush=True)
    start = time.perf_counter()
    try:
        call()
        print("completed", time.perf_counter() - start, flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.perf_counter() - start, flush=True)
    except (OSError, MemoryError) as error:
        print("failed", time.perf_counter() - start, type(error).__name__, flush=True)
""")
CASES = ["grid_diagnostics", "fit_10000_keys", "fit_spline_5000", "pickle_spline_3000", "radial_grid_1e6_edges",
         "dose_5e6_layers", "load_dev_zero", "spectrum_2e6_lines"]


def read_line(stream, timeout_s):
    ready, _, _ = select.select([stream], [], [], timeout_s)
    return stream.readline().split() if ready else None


def run(python, case, interrupt):
    """(outcome, seconds): the latency from SIGINT, or the whole call's time."""
    child = subprocess.Popen([python, "-c", CHILD, case], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    try:
        assert read_line(child.stdout, 300) == ["ready"]
        if not interrupt:
            line = read_line(child.stdout, 600)
            return line[0], float(line[1])
        time.sleep(0.3)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        line = read_line(child.stdout, 600)
        return line[0], time.perf_counter() - sent
    finally:
        child.kill()
        child.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--only", type=lambda s: s.split(","), default=CASES)
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}; children: {args.python}")
    print(f"{'case':24s} {'uninterrupted':>16s} {'SIGINT at 0.3 s: latency (median)':>36s}")
    for case in args.only:
        whole = run(args.python, case, interrupt=False)
        latencies, outcomes = [], set()
        for _ in range(args.rounds):
            outcome, seconds = run(args.python, case, interrupt=True)
            outcomes.add(outcome)
            latencies.append(seconds)
        shown = f"{statistics.median(latencies) * 1e3:8.0f} ms ({'/'.join(sorted(outcomes))})"
        print(f"{case:24s} {whole[1]:9.2f} s {whole[0]:>6s} {shown:>36s}")


if __name__ == "__main__":
    main()
