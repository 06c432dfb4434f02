"""The figures of the Validation section of docs/gamma_data.md: the shell integral against the
independent integration of tests/shell_reference.py, and the coupled dose through the module.

    PYTHONPATH=<build dir> python bench/validate_secondary_gamma.py

Needs g++ (the shell integral is driven through the transport driver of
tests/test_secondary_gamma.py), numpy and scipy. The reference integrations take about a minute.
"""
import math
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from scipy import integrate

import halcyte_core as hc

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))
import shell_reference as ref  # noqa: E402

CONCRETE = {"H": 0.022100, "C": 0.002484, "O": 0.574930, "Na": 0.015208, "Mg": 0.001266,
            "Al": 0.019953, "Si": 0.304627, "K": 0.010045, "Ca": 0.042951, "Fe": 0.006435}
STEEL = {"C": 0.005, "Fe": 0.995}
SOURCE = hc.Source("neutron", 14.1e6)


def transport_driver(build):
    text = (REPO / "tests" / "test_secondary_gamma.py").read_text()
    (build / "driver.cpp").write_text(text.split('TRANSPORT_DRIVER = r"""')[1].split('"""')[0])
    exe = build / "driver"
    subprocess.run(["g++", "-std=c++20", "-O2", "-ffp-contract=off", f"-I{REPO / 'src'}", str(build / "driver.cpp"),
                    str(REPO / "src" / "coupled" / "shell_transport.cpp"), "-o", str(exe)], check=True)
    return exe


def fluxes(exe, cases, uniform=False):
    lines = [f"{int(uniform)} {len(t)} " + " ".join(repr(float(v)) for v in [*t, *m, *g, *q]) for t, m, g, q in cases]
    out = subprocess.run([str(exe)], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    return [float.fromhex(v) for v in out.stdout.split()]


def summary(name, deviations):
    d = np.abs(np.asarray(deviations))
    print(f"  {name}: {len(d)} cases, largest deviation {d.max():.2e}, median {np.median(d):.2e}")


def transport_tables(exe):
    print("shell integral against the independent integration")
    values = [0.001, 0.003, 0.01, 0.03, 0.1, 0.3, 1.0]
    cases = [(r, m, g) for r in [1.0, 3.0, 10.0, 30.0, 100.0, 300.0] for m in values for g in values]
    got = fluxes(exe, [([r], [m], [g], [1.0]) for r, m, g in cases])
    summary("homogeneous sphere", [f / ref.homogeneous_sphere_flux(*c) - 1 for c, f in zip(cases, got)])

    a = [0.001, 0.03, 1.0]
    hollow = [([r * c, r * (1 - c)], [0.0, m], [0.0, g], [0.0, 1.0]) for c in (0.1, 0.5, 0.9)
              for r in (1.0, 10.0, 100.0, 300.0) for m in a for g in a]
    summary("hollow shell", [f / ref.shell_flux(*c) - 1 for c, f in zip(hollow, fluxes(exe, hollow))])

    uniform = [(1.0, 0.0, 1.0), (100.0, 0.0, 100.0), (100.0, 99.0, 100.0), (100.0, 10.0, 20.0), (300.0, 0.0, 1.0)]
    runs = []
    for radius, lo, hi in uniform:
        t = [x for x in (lo, hi - lo, radius - hi) if x > 0]
        runs.append((t, [0.0] * len(t), [0.0] * len(t), ([0.0] if lo > 0 else []) + [1.0] + ([0.0] if radius > hi else [])))
    deviations = []
    for (radius, lo, hi), f in zip(uniform, fluxes(exe, runs, uniform=True)):
        def closed(r):
            return 4 * math.pi * r * r * math.log((radius + r) / (radius - r)) / (8 * math.pi * r * radius)
        deviations.append(f / integrate.quad(closed, lo, hi, limit=200, epsrel=1e-12)[0] - 1)
    summary("closed form without attenuation", deviations)

    def split(column, j, parts):
        return [v for k, v in enumerate(column) for _ in range(parts if k == j else 1)]
    base, cut = [], []
    for parts in (2, 5, 16):
        for t, j in [([10.0], 0), ([50.0, 5.0], 0), ([50.0, 5.0], 1), ([20.0, 30.0, 10.0], 1), ([300.0], 0)]:
            for mu, sigma in [(0.001, 0.001), (0.1, 0.1), (1.0, 0.03), (0.03, 1.0)]:
                n = len(t)
                mus, sigmas = [mu * (k + 1) for k in range(n)], [sigma * (k + 1) for k in range(n)]
                base.append((t, mus, sigmas, [1.0] * n))
                pieces = [v / parts if k == j else v for k, v in enumerate(t)]
                cut.append((split(pieces, j, parts), split(mus, j, parts), split(sigmas, j, parts), [1.0] * (n + parts - 1)))
    summary("one layer split into 2, 5, 16", [a / b - 1 for a, b in zip(fluxes(exe, cut), fluxes(exe, base))])


def attenuation(particle, material, energy_ev):
    transmission = (hc.calculate_photon_transmission_fraction if particle == "photon"
                    else hc.calculate_neutron_transmission_fraction)
    return -math.log(transmission([hc.Layer(1.0, material)], energy_ev))


def per_line_table(exe):
    print("per photon line against the exact integral of a homogeneous sphere, model / exact")
    for name, material, radius, photon_ev in [("concrete 50 cm, 6.13 MeV", hc.Material(CONCRETE, 2.3), 50.0, 6.13e6),
                                              ("iron 20 cm, 847 keV", hc.Material({"Fe": 1.0}, 7.874), 20.0, 8.47e5)]:
        mu, sigma = attenuation("photon", material, photon_ev), attenuation("neutron", material, 14.1e6)
        exact = ref.homogeneous_sphere_flux(radius, mu, sigma)
        ratios = []
        for n in (1, 10, 50):
            [f] = fluxes(exe, [([radius / n] * n, [mu] * n, [sigma] * n, [1.0] * n)])
            ratios.append(f"{f / exact:.5f}")
        print(f"  {name}: 1 / 10 / 50 layers {' / '.join(ratios)}")


def coupled_table():
    print("coupled dose through the module (14.1 MeV neutrons, AP)")
    iron, concrete = hc.Material({"Fe": 1.0}, 7.874), hc.Material(CONCRETE, 2.3)
    three = [(30.0, concrete), (5.0, hc.Material(STEEL, 7.82)), (5.0, hc.Material({"Pb": 1.0}, 11.35))]

    def dose(layers):
        return hc.calculate_secondary_photon_dose(layers, SOURCE, "AP").secondary_photon_dose

    def cut(stack, parts):
        return [hc.Layer(t / parts, m) for t, m in stack for _ in range(parts)]
    print(f"  iron 1 cm at 0-1 cm                {dose([hc.Layer(1.0, iron)]):.4e} Sv")
    print(f"  iron 1 cm behind 100 cm of void    {dose([hc.Layer(100.0), hc.Layer(1.0, iron)]):.4e} Sv")
    for n in (1, 10, 50):
        print(f"  concrete 50 cm as {n:2d} layers       {dose(cut([(50.0, concrete)], n)):.5e} Sv")
    for n in (1, 10):
        print(f"  iron 20 cm as {n:2d} layers           {dose(cut([(20.0, iron)], n)):.5e} Sv")
    whole = dose(cut(three, 1))
    print(f"  concrete 30 / steel 5 / lead 5 cm  {whole:.5e} Sv")
    print(f"  the same, each layer cut in 10     {dose(cut(three, 10)):.5e} Sv")
    for count, per_cm in [(64, 1.6), (128, 3.2)]:
        layers = [hc.Layer(1.0 / per_cm, m) for t, m in three for _ in range(round(t * per_cm))]
        assert len(layers) == count
        print(f"  the same 40 cm as {count} layers     {dose(layers) / whole - 1:+.1e} against 3 layers")


def main():
    with tempfile.TemporaryDirectory() as build:
        exe = transport_driver(Path(build))
        transport_tables(exe)
        per_line_table(exe)
    coupled_table()


if __name__ == "__main__":
    main()
