"""Cost of building a BuildupFit: one axis with 20 points and 6 quantities
(Shin-Ishii and power-saturator searches), and three axes with 50 points
(thin-plate-spline solves). Prints the median and best of several builds.

    PYTHONPATH=<build dir> python bench/bench_fit.py
"""

import math
import statistics
import time

import halcyte_core as hc

ONE_AXIS_KEYS = [
    "dose-AP-neutron",
    "dose-AP-coupled-photon",
    "dose-AP-total",
    "dose-ISO-neutron",
    "dose-ISO-coupled-photon",
    "flux-neutron",
]


def result_of(values, rel_sigma):
    result = hc.BuildupResult()
    result.buildup = dict(values)
    result.pk = {k: 1.0 for k in values}
    result.mc_std_dev = {k: rel_sigma * abs(v) for k, v in values.items()}
    return result


def one_axis_case(n_points=20):
    points, results = [], []
    for i in range(n_points):
        t = 2.0 + 3.0 * i
        noise = 1.0 + 0.02 * math.sin(7.0 * i)  # MC-like scatter keeps the searches honest
        neutron = (1.7 * math.exp(-0.01 * t) - 0.7 * math.exp(-0.15 * t)) * noise
        photon = 0.2 * t**0.9 * (1.0 - math.exp(-0.3 * t)) * noise
        values = {
            "dose-AP-neutron": neutron,
            "dose-AP-coupled-photon": photon,
            "dose-AP-total": neutron + photon,
            "dose-ISO-neutron": 0.9 * neutron,
            "dose-ISO-coupled-photon": 1.1 * photon,
            "flux-neutron": 1.2 * neutron,
        }
        points.append({"t": t})
        results.append(result_of(values, 0.02))
    return points, results


def three_axis_case(n_points=50, n_quantities=1):
    points, results = [], []
    for i in range(n_points):
        # A scrambled, deterministic design over three layer thicknesses.
        a = 5.0 + 45.0 * ((i * 0.618034) % 1.0)
        b = 1.0 + 9.0 * ((i * 0.414214) % 1.0)
        c = 2.0 + 18.0 * ((i * 0.732051) % 1.0)
        base = math.exp(0.01 * a + 0.03 * b - 0.005 * c + 0.0005 * a * b)
        geometries = ["AP", "PA", "RLAT", "LLAT", "ROT", "ISO"][:n_quantities]
        values = {f"dose-{g}-neutron": base * (1.0 + 0.1 * k) for k, g in enumerate(geometries)}
        points.append({"a": a, "b": b, "c": c})
        results.append(result_of(values, 0.02))
    return points, results


def time_build(points, results, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        hc.BuildupFit(points, results)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3, min(times) * 1e3


def main():
    cases = [
        ("1 axis, 20 points x 6 quantities", one_axis_case(), 20, 100.0),
        ("3 axes, 50 points x 1 quantity", three_axis_case(), 50, 50.0),
        ("3 axes, 50 points x 6 quantities", three_axis_case(n_quantities=6), 50, 50.0),
    ]
    print(f"{'case':36s} {'median ms':>10s} {'best ms':>10s} {'target ms':>10s}")
    for name, (points, results), repeats, target in cases:
        median_ms, best_ms = time_build(points, results, repeats)
        verdict = "ok" if median_ms <= target else "SLOW"
        print(f"{name:36s} {median_ms:10.3f} {best_ms:10.3f} {target:10.1f}  {verdict}")


if __name__ == "__main__":
    main()
