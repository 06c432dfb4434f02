"""Helpers that put a weight-window plan into an OpenMC model of a spherical shield: the
plan as an `openmc.WeightWindows` (and back), and the shield's cells with a sphere at every
edge of the plan's mesh, which OpenMC needs before it checks windows at surfaces.

    import ww_openmc
    plan = hc.build_weight_windows_maybe(layers, source, quantity, "photon", buildup=model)
    cells = ww_openmc.shield_cells([(35.0, iron)], mesh_edges=plan.r_grid, vacuum_at=35.0)
    settings.weight_windows = [ww_openmc.weight_windows(plan)]
    settings.weight_windows_on = True
    settings.weight_window_checkpoints = {"collision": True, "surface": True}

`natural_material` makes the OpenMC material of a shield given by element mass fractions
(`Material.to_openmc`),
each element spread over the nuclides the data library of ../shared holds for it.

Run as a script it builds the iron example of docs/weight_windows.md and prints its cells.
"""
from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

import sys
from pathlib import Path

import numpy as np

import halcyte_core as hc

sys.path.insert(0, str(Path(__file__).resolve().parent))
from openmc_check import require_openmc  # noqa: E402

if __name__ == "__main__":
    require_openmc("ww_openmc.py", run=False)  # builds a model only: the Python package is enough
import openmc  # type: ignore  # noqa: E402

UPPER_BOUND_RATIO = 5.0
# The survival weight sits at 3 times the lower bound, inside [lower, upper = 5 lower]:
# OpenMC's default, kept explicit so a change of the ratio above keeps it inside.
SURVIVAL_RATIO = 3.0
# Nuclides of the data library standing in for each element: OpenMC wants neutron data for
# every nuclide even in a photon run, while its photon data is per element.
LIBRARY_NUCLIDES = {"H": ["H1", "H2"], "C": ["C12"], "O": ["O16"], "Al": ["Al27"], "Si": ["Si28"],
                    "K": ["K39", "K41"], "Ca": ["Ca40"], "Fe": ["Fe54", "Fe57", "Fe58"], "Pb": ["Pb207", "Pb208"]}


def natural_material(name: str, mass_fractions: dict[str, float], density_g_cm3: float) -> Any:
    """The same medium as hc.Material(mass_fractions, density_g_cm3) for OpenMC: the elements at
    their atom densities, each over its nuclides of the library in their natural proportions."""
    library = [nuclide for nuclides in LIBRARY_NUCLIDES.values() for nuclide in nuclides]
    return hc.Material(mass_fractions, density_g_cm3).to_openmc(name=name, nuclides=library)


def weight_windows(plan: hc.WeightWindowPlan, upper_bound_ratio: float = UPPER_BOUND_RATIO,
                   survival_ratio: float = SURVIVAL_RATIO) -> Any:
    """The plan as OpenMC's WeightWindows on a full SphericalMesh at the origin, for the
    particle the plan was made for. OpenMC wants the bounds mesh first, (nr, 1, 1, nE): the
    transpose of the plan's (nE, nr)."""
    n_r, n_e = len(plan.r_grid) - 1, len(plan.energy_bounds) - 1
    lower = np.array(plan.lower_bounds).T.reshape(n_r, 1, 1, n_e)
    mesh = openmc.SphericalMesh(r_grid=plan.r_grid)
    return openmc.WeightWindows(mesh, lower_ww_bounds=lower, upper_bound_ratio=upper_bound_ratio,
                                energy_bounds=plan.energy_bounds, particle_type=plan.particle,
                                survival_ratio=survival_ratio)


def plan_arrays(windows: Any) -> dict[str, Any]:
    """What a WeightWindows holds, in the plan's own layout: r_grid, energy_bounds,
    lower_bounds (nE, nr) and the particle."""
    lower = np.asarray(windows.lower_ww_bounds)
    n_r, n_e = len(windows.mesh.r_grid) - 1, len(windows.energy_bounds) - 1
    return {"r_grid": [float(r) for r in windows.mesh.r_grid],
            "energy_bounds": [float(e) for e in windows.energy_bounds],
            "lower_bounds": lower.reshape(n_r, n_e).T.tolist(),
            "particle": str(windows.particle_type)}


def shield_cells(layers: Sequence[tuple[float, Any]], mesh_edges: Iterable[float] = (),
                 extra_radii: Iterable[float] = (), vacuum_at: float | None = None) -> list[Any]:
    """Cells of concentric spherical layers around the origin: `layers` gives each layer's
    outer radius (cm, increasing) and its openmc.Material (None for a void). A sphere is put
    at every layer boundary, at every mesh edge and at every radius of `extra_radii` (a tally
    shell, say), each cell between two neighbouring spheres. The outermost sphere, at
    `vacuum_at` (the last layer's radius when None), is the vacuum boundary; edges at or past
    it are dropped."""
    outer = layers[-1][0] if vacuum_at is None else vacuum_at
    radii = sorted({float(r) for r in [*(r for r, _ in layers), *mesh_edges, *extra_radii] if 0.0 < r < outer})
    spheres = [openmc.Sphere(r=r) for r in radii] + [openmc.Sphere(r=outer, boundary_type="vacuum")]

    def fill_at(r_mid: float) -> Any:
        for r_out, material in layers:
            if r_mid < r_out:
                return material
        return None

    cells = [openmc.Cell(fill=fill_at(spheres[0].r / 2), region=-spheres[0])]
    for inner, outer_sphere in zip(spheres, spheres[1:]):
        cells.append(openmc.Cell(fill=fill_at((inner.r + outer_sphere.r) / 2), region=+inner & -outer_sphere))
    return cells


def main() -> None:
    iron = hc.Material.named("iron")  # 7.874 g/cm3
    iron_mc = iron.to_openmc(name="iron", nuclides=LIBRARY_NUCLIDES["Fe"])  # the library has no Fe56
    plan = hc.build_weight_windows_maybe([hc.Layer(35.0, iron)], hc.Source("photon", 1e6), hc.Quantity.flux(),
                                         "photon", buildup=hc.BuildupModel.ans643("iron"))
    if plan is None:
        print("shield too thin for weight windows")
        return
    cells = shield_cells([(35.0, iron_mc)], mesh_edges=plan.r_grid, extra_radii=[34.5])
    print(plan)
    print(f"{len(cells)} cells, spheres at {', '.join(f'{c.region.bounding_box.upper_right[0]:.3f}' for c in cells)}")
    print(weight_windows(plan))


if __name__ == "__main__":
    main()
