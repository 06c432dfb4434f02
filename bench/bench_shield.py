"""calculate_dose through a three-layer shield, beside a NumPy version of the same physics on
the same tables; import time and the size of the embedded data.

    python bench/bench_shield.py

Shield: concrete 30 cm, carbon steel 5 cm, lead 5 cm. Compositions (mass fractions) and densities
from the PNNL Compendium of Material Composition Data for Radiation Transport Modeling
(PNNL-15870 Rev. 1): "Concrete, Portland" at 2.3 g/cm³, "Steel, Carbon" at 7.82 g/cm³ and lead at
11.35 g/cm³.
"""
import math
import subprocess
import sys
import timeit
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))
from table_files import read_nuclide_tables, read_table_set  # noqa: E402

import halcyte_core as hc  # noqa: E402

CONCRETE = {"H": 0.010000, "C": 0.001000, "O": 0.529107, "Na": 0.016000, "Mg": 0.002000,
            "Al": 0.033872, "Si": 0.337021, "K": 0.013000, "Ca": 0.044000, "Fe": 0.014000}
STEEL = {"C": 0.005, "Fe": 0.995}
LEAD = {"Pb": 1.0}
LAYERS = [(CONCRETE, 2.3, 30.0), (STEEL, 7.82, 5.0), (LEAD, 11.35, 5.0)]


class NumpyPointKernel:
    """The same physics in NumPy: log-log interpolation located with numpy.searchsorted."""

    def __init__(self):
        data = REPO / "data"
        self.removal = read_table_set(data / "neutron_removal.bin")
        self.photon = read_table_set(data / "photon_xs.bin")
        self.dose = {"neutron": read_table_set(data / "neutron_dose.bin"),
                     "photon": read_table_set(data / "photon_dose.bin")}
        self.masses, _ = read_nuclide_tables()
        self.layers = []
        for composition, density, thickness in LAYERS:
            fractions = hc.Material(composition, density).nuclide_mass_fractions()
            names = sorted(fractions)
            self.layers.append((names, np.array([fractions[n] for n in names]),
                                np.array([self.masses[n] for n in names]), density, thickness))

    @staticmethod
    def interp(grid, values, x):
        i = min(int(np.searchsorted(grid, x, side="right")) - 1, len(grid) - 2)
        x0, x1, y0, y1 = grid[i], grid[i + 1], values[i], values[i + 1]
        if x0 > 0 and y0 > 0 and y1 > 0:
            return np.exp(np.log(y0) + (np.log(x) - np.log(x0)) / (np.log(x1) - np.log(x0))
                          * (np.log(y1) - np.log(y0)))
        return y0 + (x - x0) / (x1 - x0) * (y1 - y0)

    def dose_sv(self, particle, energy_ev, geometry="AP"):
        tau = 0.0
        radius = 0.0
        for names, w, mass, density, thickness in self.layers:
            if particle == "neutron":
                sigma = np.array([self.interp(*self.removal[n], energy_ev) for n in names])
            else:
                sigma = np.array([self.interp(*self.photon[n.rstrip("0123456789")], energy_ev)
                                  for n in names])
            tau += density * np.sum(sigma * 1e-24 * w * 6.02214076e23 / mass) * thickness
            radius += thickness
        flux = math.exp(-tau) / (4 * math.pi * radius * radius)
        return flux * self.interp(*self.dose[particle][geometry], energy_ev) * 1e-12


def per_call_ns(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e9


def import_ms():
    code = "import time; t=time.perf_counter(); import halcyte_core; print((time.perf_counter()-t)*1e3)"
    runs = [float(subprocess.check_output([sys.executable, "-c", code], text=True)) for _ in range(5)]
    return min(runs)


def main():
    shield = [hc.Layer(t, hc.Material(c, d)) for c, d, t in LAYERS]
    reference = NumpyPointKernel()
    print(f"{'case':28s} {'halcyte ns':>12s} {'numpy ns':>12s} {'speed-up':>9s} {'rel. diff':>10s}")
    for particle, energy in (("photon", 1e6), ("neutron", 2e6)):
        source = hc.Source(particle, energy)
        ours = hc.calculate_dose(shield, source, "AP").dose
        theirs = reference.dose_sv(particle, energy)
        t_ours = per_call_ns(lambda: hc.calculate_dose(shield, source, "AP"), 5000)
        t_numpy = per_call_ns(lambda: reference.dose_sv(particle, energy), 200)
        print(f"{particle + f' {energy:.0e} eV':28s} {t_ours:12.0f} {t_numpy:12.0f} "
              f"{t_numpy / t_ours:8.1f}x {abs(ours - theirs) / theirs:10.1e}")
    print(f"import halcyte_core: {import_ms():.1f} ms (best of 5 fresh interpreters)")
    size = sum(p.stat().st_size for p in (REPO / "data").glob("*.bin"))
    print(f"embedded tables: {size / 1e6:.1f} MB in data/*.bin; module file {Path(hc.__file__).stat().st_size / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
