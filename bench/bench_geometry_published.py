"""Published shielding benchmark problems built from their descriptions: the module's answer beside
the published acceptable range (or value).

    python bench/bench_geometry_published.py [--json bench/geometry_published.json]

Problems (geometry, sources and materials as published; lengths converted from feet at 30.48 cm):
- ANSI/ANS-6.6.1 reference problem I.1: a 6.2 MeV point source of 1 photon/s in air (0.00122
  g/cm³), dose points 57 ft off the line at 200, 1,000, 3,000 and 5,000 ft; rad/year; build-up of air.
- ANSI/ANS-6.6.1 reference problem II.1, case 1: a water tank 35 ft high and 12 ft across with
  37.5 photons/s/cm³ of 0.8 MeV uniform in the water, no tank wall, in air; dose points at the
  height of the tank's bottom, 20, 50, 200 and 500 ft from its axis and 3 ft to the side; rad/year;
  build-up of air.
- ESIS shielding problem 1: a water tank 108.3 cm high and 308 cm across in a 2.54 cm steel wall
  (7.8 g/cm³), seven lines from 0.4 to 3.5 MeV; D2 220 cm from the axis near the bottom (build-up
  of iron); D3 311 cm from the axis at mid-height behind concrete (2.4 g/cm³) from x = 220 cm to
  the dose point (build-up of concrete); R/h.
- ESIS shielding problem 2: a water box 273 x 273 x 479.9 cm, the same source, 2.54 cm of steel
  on the side facing D5, 228.6 cm from the axis at mid-height (build-up of iron); R/h.

The response is the absorbed dose (kerma) in air: each line's flux with its build-up per ray
(ANS-6.4.3 G-P exposure factors of the named material) times E · μ_en/ρ of dry air (NIST,
Hubbell and Seltzer, log-log between the tabulated energies); roentgen at 8.764e-3 Gy/R
(W/e = 33.97 J/C), rad at 0.01 Gy.
"""
from __future__ import annotations

import argparse
import json
import math
import sys

import halcyte_core as hc

FOOT_CM = 30.48
SECONDS_PER_YEAR = 365.25 * 86400.0
GY_PER_R = 8.764e-3
MEV_J = 1.602176634e-13
# Dry air, μ_en/ρ (cm²/g), NIST X-ray mass energy-absorption coefficients.
AIR_MU_EN = [(0.3, 0.02872), (0.4, 0.02949), (0.5, 0.02966), (0.6, 0.02953), (0.8, 0.02882), (1.0, 0.02789),
             (1.25, 0.02666), (1.5, 0.02547), (2.0, 0.02345), (3.0, 0.02057), (4.0, 0.01870), (5.0, 0.01740),
             (6.0, 0.01647), (8.0, 0.01525)]

AIR = hc.Material(hc.Material.named("air").composition, 0.00122)
WATER = hc.Material.named("water")
STEEL = hc.Material(hc.Material.named("iron").composition, 7.8)
CONCRETE = hc.Material(hc.Material.named("concrete").composition, 2.4)
ESIS_LINES = [(0.4, 4.0e6), (0.8, 7.0e6), (1.3, 2.8e6), (1.7, 8.2e6), (2.2, 4.0e4), (2.5, 3.0e4), (3.5, 1.2e1)]


def air_mu_en(energy_mev):
    for (e0, m0), (e1, m1) in zip(AIR_MU_EN, AIR_MU_EN[1:]):
        if e0 <= energy_mev <= e1:
            t = math.log(energy_mev / e0) / math.log(e1 / e0)
            return math.exp(math.log(m0) + t * math.log(m1 / m0))
    raise ValueError(f"{energy_mev} MeV is outside the air table")


def air_kerma_gy_per_s(scene, make_source, lines, rate_per_s, detectors, buildup):
    """Σ over lines of rate · share · flux · E · μ_en/ρ: each line computed on its own (one energy),
    so its own flux can be weighted by its own energy absorption."""
    total = sum(s for _, s in lines)
    kerma = [0.0] * len(detectors)
    for energy_mev, strength in lines:
        source = make_source(hc.Source("photon", energy_mev * 1e6))
        results = hc.calculate_flux_at(scene, source, detectors, buildup)
        for i, r in enumerate(results):
            kerma[i] += (rate_per_s * strength / total) * r.flux * energy_mev * MEV_J * air_mu_en(energy_mev) * 1e3
    return kerma


def ans_i_1():
    scene = hc.Scene([], filler=AIR)
    distances = [200, 1000, 3000, 5000]
    detectors = [(d * FOOT_CM, 57 * FOOT_CM, 0.0) for d in distances]
    kerma = air_kerma_gy_per_s(scene, lambda s: hc.PointSource((0, 0, 0), s), [(6.2, 1.0)], 1.0, detectors,
                               hc.BuildupModel.ans643("air"))
    published = [(8.0e-11, 1.2e-10), (2.0e-12, 3.0e-12), (4.5e-14, 7.5e-14), (3.5e-15, 5.8e-15)]
    return [(f"ANS-6.6.1 I.1, {d:,} ft", k * 100 * SECONDS_PER_YEAR, p, "rad/yr")
            for d, k, p in zip(distances, kerma, published)]


def ans_ii_1():
    radius, height = 6 * FOOT_CM, 35 * FOOT_CM
    tank = hc.Cylinder((0, 0, 0), "z", radius, height, WATER)
    scene = hc.Scene([tank], filler=AIR)
    distances = [20, 50, 200, 500]
    detectors = [(d * FOOT_CM, 3 * FOOT_CM, 0.0) for d in distances]
    rate = 37.5 * math.pi * radius * radius * height
    kerma = air_kerma_gy_per_s(scene, lambda s: hc.VolumeSource(tank, s), [(0.8, 1.0)], rate, detectors,
                               hc.BuildupModel.ans643("air"))
    published = [(6.0e-1, 1.2e0), (1.2e-1, 2.2e-1), (7.5e-3, 1.5e-2), (5.4e-4, 1.2e-3)]
    return [(f"ANS-6.6.1 II.1 case 1, {d} ft", k * 100 * SECONDS_PER_YEAR, p, "rad/yr")
            for d, k, p in zip(distances, kerma, published)]


def esis_1():
    radius, height, wall = 154.0, 108.3, 2.54
    tank = hc.Cylinder((0, 0, 0), "z", radius, height, WATER)
    shell = hc.Cylinder((0, 0, 0), "z", radius + wall, height, STEEL, inner_radius=radius)
    rate = sum(s for _, s in ESIS_LINES) * math.pi * radius * radius * height
    rows = []
    for name, bodies, detector, buildup, published in (
            ("ESIS 1, D2 (iron build-up)", [tank, shell], (220.0, 0.0, 4.0), "iron", (45.4, 80.1)),
            ("ESIS 1, D3 (concrete build-up)", [tank, shell, hc.Slab("x", 220.0, 311.0, CONCRETE)],
             (311.0, 0.0, height / 2), "concrete", (0.49e-3, 2.46e-3))):
        scene = hc.Scene(bodies, filler=AIR)
        [kerma] = air_kerma_gy_per_s(scene, lambda s: hc.VolumeSource(tank, s), ESIS_LINES, rate, [detector],
                                     hc.BuildupModel.ans643(buildup))
        rows.append((name, kerma * 3600 / GY_PER_R, published, "R/h"))
    return rows


def esis_2():
    half, height, wall = 136.5, 479.9, 2.54
    tank = hc.Box((-half, -half, 0.0), (half, half, height), WATER)
    scene = hc.Scene([tank, hc.Slab("x", half, half + wall, STEEL)], filler=AIR)
    rate = sum(s for _, s in ESIS_LINES) * (2 * half) ** 2 * height
    [kerma] = air_kerma_gy_per_s(scene, lambda s: hc.VolumeSource(tank, s), ESIS_LINES, rate,
                                 [(228.6, 0.0, height / 2)], hc.BuildupModel.ans643("iron"))
    return [("ESIS 2, D5 (iron build-up)", kerma * 3600 / GY_PER_R, (149.0, 149.0), "R/h")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", help="write the rows to this file")
    args = parser.parse_args()
    rows = ans_i_1() + ans_ii_1() + esis_1() + esis_2()
    print(f"{'problem':38s} {'module':>10s} {'published':>22s} {'unit':>7s}  within")
    out = []
    for name, value, (low, high), unit in rows:
        published = f"{low:.3g}" if low == high else f"{low:.3g} to {high:.3g}"
        if low == high:
            within = f"{value / low - 1:+.1%}"
        elif value < low:
            within = f"{value / low - 1:+.1%} below"
        elif value > high:
            within = f"{value / high - 1:+.1%} above"
        else:
            within = "yes"
        print(f"{name:38s} {value:10.3e} {published:>22s} {unit:>7s}  {within}")
        out.append({"problem": name, "module": value, "published_low": low, "published_high": high, "unit": unit})
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(out, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
