"""A volume source in a shielded scene: calculate_flux_at against a vectorised NumPy ray tracer
written as a careful user would, at equal accuracy; and the cost of the 16 x 16 x 16 quadrature.

    python bench/bench_geometry.py [--json bench/geometry_bench.json]

Scene: a water tank (cylinder, radius 100 cm, height 300 cm) with a uniform source of ten photon
lines (0.3 to 3 MeV), inside a 1.5 cm steel shell (an annulus), behind a 3 cm lead sheet and a
40 cm concrete wall (slabs), detector 300 cm from the axis at mid-height: one source body and
three shields. The peer gets the same attenuation coefficients (the module's, one per material
and line) and computes the same uncollided flux.

Peer: source points at the midpoints of equal cells in (r², θ, z), so every point carries the
same volume; all rays at once: exit from the tank and the chords through the shell (ray-cylinder
quadratics clipped to the cylinder's height, the bore subtracted), path lengths through the slabs
from the ray's direction cosine; then one matrix product of the (line, material) coefficients and
the (material, ray) lengths, exp, 1/(4π r²) and the weighted sum. Its grid is refined until its
error against the converged answer is within a target, as is the module's quadrature: for each
target, each code's cheapest setting from which on every finer one stays within it (a careful
user's convergence study), and the time of one call at it.

The converged answer: the module at 64 points per coordinate, checked against the peer at its
finest grid. Timings: best of repeated runs.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import sys
import timeit

# One BLAS thread: the peer's one matrix product is small, and on a shared machine a pool of
# BLAS threads only adds contention (the module is single-threaded too).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import halcyte_core as hc  # noqa: E402

WATER = hc.Material({"H2O": 1.0}, 1.0)
STEEL = hc.Material({"Fe": 0.995, "C": 0.005}, 7.82)
LEAD = hc.Material({"Pb207": 0.5, "Pb208": 0.5}, 11.35)
CONCRETE = hc.Material({"H": 0.01, "C": 0.001, "O": 0.529107, "Na": 0.016, "Mg": 0.002, "Al": 0.033872,
                        "Si": 0.337021, "K": 0.013, "Ca": 0.044, "Fe": 0.014}, 2.3)
LINES = [(3.0e5, 0.5), (5.0e5, 1.0), (6.62e5, 0.9), (8.0e5, 0.3), (1.0e6, 0.6), (1.17e6, 1.0), (1.33e6, 1.0),
         (1.6e6, 0.2), (2.2e6, 0.4), (3.0e6, 0.1)]
R_TANK, H_TANK, R_SHELL = 100.0, 300.0, 101.5
LEAD_X, CONCRETE_X = (120.0, 123.0), (150.0, 190.0)
DETECTOR = (300.0, 0.0, 150.0)


def scene():
    tank = hc.Cylinder((0, 0, 0), "z", R_TANK, H_TANK, WATER)
    shell = hc.Cylinder((0, 0, 0), "z", R_SHELL, H_TANK, STEEL, inner_radius=R_TANK)
    return hc.Scene([tank, shell, hc.Slab("x", *LEAD_X, LEAD), hc.Slab("x", *CONCRETE_X, CONCRETE)]), tank


def coefficients():
    """μ (1/cm) per line and material: water, steel, lead, concrete."""
    return np.array([[-math.log(hc.calculate_photon_transmission_fraction([hc.Layer(1.0, m)], e))
                      for m in (WATER, STEEL, LEAD, CONCRETE)] for e, _ in LINES])


class NumpyPeer:
    def __init__(self):
        self.mu = coefficients()
        weights = np.array([w for _, w in LINES])
        self.line_weights = weights / weights.sum()
        self.detector = np.array(DETECTOR)

    @staticmethod
    def cylinder_interval(p, d, radius):
        """Entry and exit distances of rays p + t d (d not unit) through the infinite cylinder
        x² + y² = radius², clipped to 0 <= z <= H_TANK; t in [0, 1] spans the ray."""
        a = d[:, 0] ** 2 + d[:, 1] ** 2
        b = p[:, 0] * d[:, 0] + p[:, 1] * d[:, 1]
        c = p[:, 0] ** 2 + p[:, 1] ** 2 - radius ** 2
        disc = np.maximum(b * b - a * c, 0.0)
        root = np.sqrt(disc)
        t0, t1 = (-b - root) / a, (-b + root) / a
        with np.errstate(divide="ignore", invalid="ignore"):
            z0, z1 = (0.0 - p[:, 2]) / d[:, 2], (H_TANK - p[:, 2]) / d[:, 2]
        lo, hi = np.minimum(z0, z1), np.maximum(z0, z1)
        flat = d[:, 2] == 0
        lo[flat], hi[flat] = -np.inf, np.inf
        t0, t1 = np.maximum(np.maximum(t0, lo), 0.0), np.minimum(np.minimum(t1, hi), 1.0)
        return t0, np.maximum(t1, t0)

    def flux(self, n):
        # Equal-volume cells: r from the midpoints of r², θ and z from their midpoints.
        u = (np.arange(n) + 0.5) / n
        r = R_TANK * np.sqrt(u)
        theta = 2 * np.pi * u
        z = H_TANK * u
        rr, tt, zz = np.meshgrid(r, theta, z, indexing="ij")
        p = np.stack([(rr * np.cos(tt)).ravel(), (rr * np.sin(tt)).ravel(), zz.ravel()], axis=1)
        d = self.detector - p
        length = np.linalg.norm(d, axis=1)
        _, water_exit = self.cylinder_interval(p, d, R_TANK)
        s0, s1 = self.cylinder_interval(p, d, R_SHELL)
        lengths = np.empty((4, len(p)))
        lengths[0] = water_exit * length
        lengths[1] = (s1 - np.maximum(s0, water_exit)) * length
        cosine = np.abs(d[:, 0]) / length
        lengths[2] = (LEAD_X[1] - LEAD_X[0]) / cosine
        lengths[3] = (CONCRETE_X[1] - CONCRETE_X[0]) / cosine
        tau = self.mu @ lengths
        geometric = 1.0 / (4 * np.pi * length * length)
        return float(self.line_weights @ (np.exp(-tau) @ geometric) / len(p))


def ours(the_scene, source, quadrature=16):
    return hc.calculate_flux_at(the_scene, source, DETECTOR, quadrature=quadrature)[0].flux


def best_time(call, repeat=7):
    number = max(1, int(0.2 / max(timeit.timeit(call, number=1), 1e-6)))
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number


PEER_GRIDS = [8, 10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 100, 128, 160]
OUR_COUNTS = [3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24]
TARGETS = [1e-2, 1e-3, 1e-4, 1e-5]


def cheapest(errors, target):
    """The first setting from which on every error is within the target (a careful user's
    convergence study: a lucky setting between worse ones does not count)."""
    for i, (setting, _) in enumerate(errors):
        if all(abs(e) <= target for _, e in errors[i:]):
            return setting
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    the_scene, tank = scene()
    source = hc.VolumeSource(tank, hc.Source("photon", LINES))
    peer = NumpyPeer()
    converged = ours(the_scene, source, 64)
    peer_fine = peer.flux(PEER_GRIDS[-1])
    print(f"converged flux (module, 64^3): {converged:.6e}; the peer at {PEER_GRIDS[-1]}^3 differs by "
          f"{peer_fine / converged - 1:+.2e}")
    our_errors = [(q, ours(the_scene, source, q) / converged - 1) for q in OUR_COUNTS]
    peer_errors = [(n, peer.flux(n) / converged - 1) for n in PEER_GRIDS]
    print("module error by points per coordinate: " + ", ".join(f"{q}: {e:+.1e}" for q, e in our_errors))
    print("peer error by points per coordinate:   " + ", ".join(f"{n}: {e:+.1e}" for n, e in peer_errors))
    rows = []
    print(f"{'target':>8s} {'module':>10s} {'ms':>8s} {'peer':>10s} {'ms':>8s} {'ratio':>7s}")
    for target in TARGETS:
        q, n = cheapest(our_errors, target), cheapest(peer_errors, target)
        t_ours = best_time(lambda: ours(the_scene, source, q))
        t_peer = best_time(lambda: peer.flux(n), repeat=7) if n else math.nan
        rows.append({"target": target, "module_points": q ** 3, "module_ms": t_ours * 1e3,
                     "peer_points": n ** 3 if n else None, "peer_ms": t_peer * 1e3, "ratio": t_peer / t_ours})
        peer_text = f"{n ** 3:10d} {t_peer * 1e3:8.2f}" if n else f"{'beyond':>10s} {'':8s}"
        print(f"{target:8.0e} {q ** 3:10d} {t_ours * 1e3:8.3f} {peer_text} {t_peer / t_ours:7.0f}")
    default_error = ours(the_scene, source) / converged - 1
    t_16 = best_time(lambda: hc.calculate_dose_at(the_scene, source, DETECTOR, "AP", quadrature=16))
    print(f"default (16^3): error {default_error:+.1e}; dose with 10 lines and 4 bodies in {t_16 * 1e3:.3f} ms "
          f"(limit 5 ms)")
    figures = {"converged_flux": converged, "module_errors": our_errors, "peer_errors": peer_errors, "rows": rows,
               "default_error": default_error, "dose_16_cubed_ms": t_16 * 1e3}
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(figures, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
