"""Which material's G-P factors to use for a layered shield: the point-kernel air kerma with
BuildupModel.ans643 of each layer's material, against an OpenMC run of the same spheres.

    OPENMC_CROSS_SECTIONS=../shared/nuclear-data/openmc/cross_sections.xml \
        python examples/gp_buildup_layers_openmc.py [particles] [threads]

A 1 MeV isotropic point photon source sits at the centre; the air kerma is scored in a thin
void shell just outside the shield (track-length flux in 200 energy bins, times E μen/ρ of dry
air). B_MC is that kerma over the point kernel's uncollided kerma; each ans643 choice is shown
as its ratio to B_MC.
"""
from __future__ import annotations

import math
import sys
import tempfile
from pathlib import Path

import numpy as np

import halcyte_core as hc

sys.path.insert(0, str(Path(__file__).resolve().parent))
from openmc_check import require_openmc  # noqa: E402

if __name__ == "__main__":
    require_openmc("gp_buildup_layers_openmc.py")  # a clear message, not a traceback, if OpenMC cannot run
import openmc  # type: ignore[import-not-found, import-untyped, unused-ignore]  # noqa: E402

ENERGY_EV = 1e6
# Mass energy-absorption coefficient of dry air (NIST, Hubbell and Seltzer), MeV -> cm²/g.
AIR_MU_EN = [(0.01, 4.742), (0.015, 1.334), (0.02, 0.5389), (0.03, 0.1537), (0.04, 0.06833), (0.05, 0.04098),
             (0.06, 0.03041), (0.08, 0.02407), (0.1, 0.02325), (0.15, 0.02496), (0.2, 0.02672), (0.3, 0.02872),
             (0.4, 0.02949), (0.5, 0.02966), (0.6, 0.02953), (0.8, 0.02882), (1.0, 0.02789), (1.25, 0.02666),
             (1.5, 0.02547), (2.0, 0.02345)]


def air_kerma_response(energy_ev):
    """E μen/ρ (air), MeV cm²/g, log-log in the table."""
    e_mev = np.asarray(energy_ev) / 1e6
    x = np.log([e for e, _ in AIR_MU_EN])
    y = np.log([v for _, v in AIR_MU_EN])
    return e_mev * np.exp(np.interp(np.log(np.clip(e_mev, 0.01, 2.0)), x, y))


def openmc_material(name):
    """The library material of HC_MATERIALS in OpenMC, on the nuclides the data library holds."""
    return HC_MATERIALS[name].to_openmc(name=name, nuclides=LIBRARY_NUCLIDES)


HC_MATERIALS = {name: hc.Material.named(name) for name in ("water", "lead", "iron")}
# The nuclides of ../shared's OpenMC library standing in for these elements (it has no Fe56, Pb206).
LIBRARY_NUCLIDES = ["H1", "H2", "O16", "Fe54", "Fe57", "Fe58", "Pb207", "Pb208"]


def mc_air_kerma(layers, particles, threads, workdir):
    """layers: [(material name, thickness cm)] innermost first; kerma per source photon in the
    shell just outside, MeV/g, and its relative standard deviation."""
    radii = np.cumsum([t for _, t in layers])
    shell = 0.05
    spheres = [openmc.Sphere(r=r) for r in radii]
    outer = openmc.Sphere(r=radii[-1] + shell)
    world = openmc.Sphere(r=radii[-1] + shell + 1.0, boundary_type="vacuum")
    materials = [openmc_material(name) for name, _ in layers]
    cells = [openmc.Cell(fill=materials[0], region=-spheres[0])]
    cells += [openmc.Cell(fill=mat, region=+inside & -sphere)
              for mat, inside, sphere in zip(materials[1:], spheres, spheres[1:])]
    detector = openmc.Cell(region=+spheres[-1] & -outer)
    cells += [detector, openmc.Cell(region=+outer & -world)]
    model = openmc.Model(geometry=openmc.Geometry(cells), materials=openmc.Materials(materials))
    model.settings = openmc.Settings(run_mode="fixed source", particles=particles // 10, batches=10,
                                     photon_transport=True, output={"tallies": False})
    model.settings.source = openmc.IndependentSource(space=openmc.stats.Point(), particle="photon",
                                                     energy=openmc.stats.Discrete([ENERGY_EV], [1.0]))
    edges = np.geomspace(1e3, 1.001 * ENERGY_EV, 201)
    tally = openmc.Tally()
    tally.filters = [openmc.CellFilter([detector]), openmc.EnergyFilter(edges),
                     openmc.ParticleFilter(["photon"])]
    tally.scores = ["flux"]
    model.tallies = openmc.Tallies([tally])
    statepoint = model.run(cwd=workdir, threads=threads, output=False)
    with openmc.StatePoint(statepoint) as sp:
        t = sp.get_tally(id=tally.id)
        flux = t.mean.ravel()
        sd = t.std_dev.ravel()
    volume = 4.0 / 3.0 * math.pi * ((radii[-1] + shell) ** 3 - radii[-1] ** 3)
    centres = np.sqrt(edges[:-1] * edges[1:])
    response = air_kerma_response(centres)
    kerma = float(np.sum(flux * response)) / volume
    rel = float(np.sqrt(np.sum((sd * response) ** 2))) / volume / kerma
    return kerma, rel


def point_kernel(layers, model=None):
    hc_layers = [hc.Layer(t, HC_MATERIALS[name]) for name, t in layers]
    return hc.calculate_photon_uncollided_flux(hc_layers, ENERGY_EV, model)


def main():
    particles = int(sys.argv[1]) if len(sys.argv) > 1 else 400_000
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    mu = {name: -math.log(hc.calculate_photon_transmission_fraction([hc.Layer(1.0, m)], ENERGY_EV))
          for name, m in HC_MATERIALS.items()}
    cases = {
        "water 6 mfp": [("water", 6 / mu["water"])],
        "lead 6 mfp": [("lead", 6 / mu["lead"])],
        "water 4 + lead 2 mfp": [("water", 4 / mu["water"]), ("lead", 2 / mu["lead"])],
        "lead 4 + water 2 mfp": [("lead", 4 / mu["lead"]), ("water", 2 / mu["water"])],
        "water 2 + lead 4 mfp": [("water", 2 / mu["water"]), ("lead", 4 / mu["lead"])],
        "iron 3 + water 3 mfp": [("iron", 3 / mu["iron"]), ("water", 3 / mu["water"])],
    }
    print(f"{'shield (1 MeV)':24s} {'B_MC':>7s} {'±':>5s}  " + "  ".join(f"{m + '/MC':>9s}" for m in
                                                                     ("water", "iron", "lead")))
    with tempfile.TemporaryDirectory() as tmp:
        for label, layers in cases.items():
            workdir = Path(tmp) / label.replace(" ", "_")
            workdir.mkdir()
            kerma, rel = mc_air_kerma(layers, particles, threads, workdir)
            plain = point_kernel(layers)
            uncollided = plain.flux * air_kerma_response(ENERGY_EV)
            b_mc = kerma / uncollided
            ratios = [point_kernel(layers, hc.BuildupModel.ans643(m)).buildup_factor / b_mc
                      for m in ("water", "iron", "lead")]
            print(f"{label:24s} {b_mc:7.3f} {100 * rel:4.1f}%  " + "  ".join(f"{r:9.3f}" for r in ratios),
                  flush=True)


if __name__ == "__main__":
    main()
