"""Cost of a weight-window plan for a 14.1 MeV neutron source behind Portland concrete 30 cm,
carbon steel 5 cm and lead 5 cm, per quantity, beside the cost of the same ~1100 importance
evaluations made one by one through importance_at (each on a fresh truncated copy).

    PYTHONPATH=<build dir> python bench/bench_weight_windows.py

Compositions (mass fractions) and densities as in bench_shield.py. Targets: flux and dose
plans within 20 ms, a secondary-photon-dose plan within 1 s.
"""
import statistics
import time

import halcyte_core as hc

CONCRETE = {"H": 0.010000, "C": 0.001000, "O": 0.529107, "Na": 0.016000, "Mg": 0.002000,
            "Al": 0.033872, "Si": 0.337021, "K": 0.013000, "Ca": 0.044000, "Fe": 0.014000}
STEEL = {"C": 0.005, "Fe": 0.995}
LEAD = {"Pb": 1.0}
SHIELD = [hc.Layer(30.0, hc.Material(CONCRETE, 2.3)), hc.Layer(5.0, hc.Material(STEEL, 7.82)),
          hc.Layer(5.0, hc.Material(LEAD, 11.35))]
SOURCE = hc.Source("neutron", 1.41e7)
WALL = [hc.Layer(300.0, hc.Material(CONCRETE, 2.3))]
CASES = [
    ("3 layers", SHIELD, hc.Quantity.flux(), "neutron", 20e-3),
    ("3 layers", SHIELD, hc.Quantity.dose("AP"), "neutron", 20e-3),
    ("3 layers", SHIELD, hc.Quantity.secondary_photon_dose("AP"), "photon", 1.0),
    ("300 cm wall", WALL, hc.Quantity.secondary_photon_dose("AP"), "photon", 1.0),
]


def timings(fn, repeat):
    out = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        out.append(time.perf_counter() - start)
    return out, result


def one_by_one(layers, quantity):
    """The evaluations of a plan (2 for the gate, 1026 for the grid), each a fresh importance_at."""
    R = sum(layer.thickness for layer in layers)
    radii = [R * 1e-6, R, layers[0].thickness * 0.001 + 1e-6] + [j * R / 1024 for j in range(1025)]
    return [hc.importance_at(layers, SOURCE, quantity, r) for r in radii]


def main():
    print(f"{'shield':12s} {'quantity':38s} {'plan median':>12s} {'plan best':>10s} {'target':>8s} "
          f"{'importance_at x1028':>20s}  plan")
    for label, layers, quantity, target, limit_s in CASES:
        repeat = 20 if limit_s < 0.1 else 5
        plan_times, plan = timings(
            lambda: hc.build_weight_windows_maybe(layers, SOURCE, quantity, target), repeat)
        plain_times, _ = timings(lambda: one_by_one(layers, quantity), 1 if limit_s >= 0.1 else 3)
        median = statistics.median(plan_times)
        verdict = "ok" if median <= limit_s else "SLOW"
        print(f"{label:12s} {repr(quantity):38s} {median * 1e3:9.2f} ms {min(plan_times) * 1e3:7.2f} ms "
              f"{limit_s * 1e3:5.0f} ms {min(plain_times) * 1e3:17.1f} ms  {plan!r} {verdict}")


if __name__ == "__main__":
    main()
