"""A water tank with a uniform Co-60-like photon source, clad in steel, with and without a concrete
wall around it: calculate_flux_at beside OpenMC's uncollided and total photon flux in a ring of
detectors at the tank's mid-height.

    python bench/bench_geometry_openmc.py [--particles N] [--threads 4] [--results FILE] [--reuse]

Tank: water (H1, O16 at 1 g/cm³) in a cylinder of radius 50 cm from z = 0 to 100 cm; a 1 cm steel
shell (iron as Fe54, the library has no Fe56, 7.874 g/cm³) around its side and 1 cm lids. Wall: an
annulus of concrete (PNNL-15870 ordinary concrete with the library's nuclides, 2.3 g/cm³) from
r = 70 to 90 cm, z = -50 to 150 cm. Source: 1.1732 and 1.3325 MeV photons, equal in number,
uniform in the water. Detector: the ring 118 <= r <= 122 cm, 45 <= z <= 55 cm (by symmetry every
point of it sees the same flux as a point at its angle; the module's figure is averaged over its
cross-section with 3 x 3 Gauss-Legendre points weighted by r). OpenMC tallies the track-length
photon flux in the ring: all photons, those that have not collided (CollisionFilter 0), and those
still at a source energy (within 10 eV: unscattered or scattered coherently, which the module's
cross-sections leave out, as the G-P factors do).

The module: the same nuclides, calculate_flux_at with the default quadrature; uncollided, and
with ANS-6.4.3 G-P build-up of water (no wall) or concrete (wall) per ray, and with the layered
build-up (each segment's material chosen from its composition). Results (JSON) go to
--results; --reuse reads them back. Without OpenMC or its data the script says so and exits 0.
"""
from __future__ import annotations

import argparse
import json
import math
import sys
import tempfile
import time
from pathlib import Path

import halcyte_core as hc

HERE = Path(__file__).resolve().parent
DATA = HERE.parent.parent / "shared" / "nuclear-data" / "openmc" / "cross_sections.xml"
DEFAULT_RESULTS = HERE / "geometry_openmc_reference.json"

LINES = [(1.1732e6, 1.0), (1.3325e6, 1.0)]
WATER = ({"H1": 2.0, "O16": 1.0}, "ao", 1.0)
STEEL = ({"Fe54": 1.0}, "ao", 7.874)
# PNNL-15870 "Concrete, Ordinary" (mass fractions) with the nuclides the library holds.
_CONCRETE = {"H1": 0.022100, "C12": 0.002484, "O16": 0.574930, "Al27": 0.019953, "Si28": 0.304627, "K39": 0.009414,
             "K41": 0.000631, "Ca40": 0.042951}
CONCRETE = ({k: v / sum(_CONCRETE.values()) for k, v in _CONCRETE.items()}, "wo", 2.3)
R_TANK, H_TANK, CLAD = 50.0, 100.0, 1.0
WALL_R, WALL_Z = (70.0, 90.0), (-50.0, 150.0)
RING_R, RING_Z = (118.0, 122.0), (45.0, 55.0)
CASES = {"no wall": False, "concrete wall": True}
BUILDUP = {"no wall": "water", "concrete wall": "concrete"}


def module_material(spec):
    fractions, mode, density = spec
    return hc.Material(fractions, density, "atom" if mode == "ao" else "mass")


def module_scene(wall: bool):
    water, steel = module_material(WATER), module_material(STEEL)
    tank = hc.Cylinder((0, 0, 0), "z", R_TANK, H_TANK, water)
    bodies = [tank,
              hc.Cylinder((0, 0, 0), "z", R_TANK + CLAD, H_TANK, steel, inner_radius=R_TANK),
              hc.Cylinder((0, 0, -CLAD), "z", R_TANK + CLAD, CLAD, steel),
              hc.Cylinder((0, 0, H_TANK), "z", R_TANK + CLAD, CLAD, steel)]
    if wall:
        bodies.append(hc.Cylinder((0, 0, WALL_Z[0]), "z", WALL_R[1], WALL_Z[1] - WALL_Z[0],
                                  module_material(CONCRETE), inner_radius=WALL_R[0]))
    return hc.Scene(bodies), tank


def ring_points():
    """3 x 3 Gauss-Legendre points of the ring's cross-section, weights ∝ r dr dz summing to 1."""
    nodes, weights = [-math.sqrt(0.6), 0.0, math.sqrt(0.6)], [5 / 9, 8 / 9, 5 / 9]
    points, w = [], []
    for xr, wr in zip(nodes, weights):
        r = 0.5 * (RING_R[0] + RING_R[1]) + 0.5 * (RING_R[1] - RING_R[0]) * xr
        for xz, wz in zip(nodes, weights):
            z = 0.5 * (RING_Z[0] + RING_Z[1]) + 0.5 * (RING_Z[1] - RING_Z[0]) * xz
            points.append((r, 0.0, z))
            w.append(wr * wz * r)
    total = sum(w)
    return points, [x / total for x in w]


def module_fluxes(wall: bool, buildup=None, quadrature=16) -> float:
    scene, tank = module_scene(wall)
    source = hc.VolumeSource(tank, hc.Source("photon", LINES))
    points, weights = ring_points()
    results = hc.calculate_flux_at(scene, source, points, buildup, quadrature=quadrature)
    return sum(w * r.flux for w, r in zip(weights, results))


def run_openmc(wall: bool, particles: int, threads: int, workdir: Path) -> dict[str, float]:
    import openmc

    openmc.reset_auto_ids()

    def material(spec):
        fractions, mode, density = spec
        m = openmc.Material()
        for nuclide, fraction in fractions.items():
            m.add_nuclide(nuclide, fraction, mode)
        m.set_density("g/cm3", density)
        return m

    water, steel, concrete = material(WATER), material(STEEL), material(CONCRETE)
    z_tank = openmc.ZCylinder(r=R_TANK)
    z_clad = openmc.ZCylinder(r=R_TANK + CLAD)
    bottom, top = openmc.ZPlane(z0=0.0), openmc.ZPlane(z0=H_TANK)
    below, above = openmc.ZPlane(z0=-CLAD), openmc.ZPlane(z0=H_TANK + CLAD)
    wall_in, wall_out = openmc.ZCylinder(r=WALL_R[0]), openmc.ZCylinder(r=WALL_R[1])
    wall_lo, wall_hi = openmc.ZPlane(z0=WALL_Z[0]), openmc.ZPlane(z0=WALL_Z[1])
    ring_in, ring_out = openmc.ZCylinder(r=RING_R[0]), openmc.ZCylinder(r=RING_R[1])
    ring_lo, ring_hi = openmc.ZPlane(z0=RING_Z[0]), openmc.ZPlane(z0=RING_Z[1])
    world = openmc.Sphere(r=400.0, boundary_type="vacuum")
    inside = openmc.Cell(fill=water, region=-z_tank & +bottom & -top)
    clad = openmc.Cell(fill=steel, region=-z_clad & +below & -above & ~(-z_tank & +bottom & -top))
    ring = openmc.Cell(region=+ring_in & -ring_out & +ring_lo & -ring_hi)
    wall_region = +wall_in & -wall_out & +wall_lo & -wall_hi
    cells = [inside, clad, ring]
    if wall:
        cells.append(openmc.Cell(fill=concrete, region=wall_region))
    outside = -world & ~(-z_clad & +below & -above) & ~ring.region
    if wall:
        outside = outside & ~wall_region
    cells.append(openmc.Cell(region=outside))
    geometry = openmc.Geometry(cells)

    settings = openmc.Settings()
    settings.run_mode = "fixed source"
    settings.photon_transport = True
    settings.batches = 20
    settings.particles = max(1, particles // settings.batches)
    settings.source = openmc.IndependentSource(
        space=openmc.stats.CylindricalIndependent(r=openmc.stats.PowerLaw(0.0, R_TANK, 1.0),
                                                  phi=openmc.stats.Uniform(0.0, 2 * math.pi),
                                                  z=openmc.stats.Uniform(0.0, H_TANK)),
        angle=openmc.stats.Isotropic(),
        energy=openmc.stats.Discrete([e for e, _ in LINES], [w for _, w in LINES]),
        particle="photon")
    settings.output = {"summary": False, "tallies": False}
    tallies = openmc.Tallies()
    # Unscattered in energy: coherent scattering keeps a photon's energy and its direction hardly
    # changes, and the module's cross-sections leave it out as the G-P factors do.
    edges = []
    for energy, _ in LINES:
        edges += [energy - 10.0, energy + 10.0]
    at_source_energy = [openmc.EnergyFilter(edges)]
    for name, extra in (("total", []), ("uncollided", [openmc.CollisionFilter([0])]),
                        ("at_source_energy", at_source_energy)):
        tally = openmc.Tally(name=name)
        tally.filters = [openmc.CellFilter([ring]), openmc.ParticleFilter(["photon"])] + extra
        tally.scores = ["flux"]
        tallies.append(tally)
    model = openmc.Model(geometry=geometry, materials=openmc.Materials([water, steel, concrete]), settings=settings,
                         tallies=tallies)
    start = time.perf_counter()
    statepoint = model.run(cwd=workdir, threads=threads, output=False)
    seconds = time.perf_counter() - start
    volume = math.pi * (RING_R[1] ** 2 - RING_R[0] ** 2) * (RING_Z[1] - RING_Z[0])
    out = {"particles": settings.batches * settings.particles, "seconds": seconds}
    with openmc.StatePoint(statepoint) as sp:
        for name in ("total", "uncollided", "at_source_energy"):
            tally = sp.get_tally(name=name)
            mean, sd = tally.mean.ravel(), tally.std_dev.ravel()
            if name == "at_source_energy":  # the bins at the line energies, not the one between them
                mean, sd = mean[0::2], sd[0::2]
            out[name] = float(mean.sum()) / volume
            out[name + "_sd"] = float(math.sqrt((sd ** 2).sum())) / volume
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--particles", type=int, default=4_000_000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--results", type=Path, default=DEFAULT_RESULTS)
    parser.add_argument("--reuse", action="store_true", help="read the Monte Carlo figures from --results")
    parser.add_argument("--cases", nargs="*", choices=list(CASES), default=list(CASES),
                        help="run these cases; the others are read from --results")
    args = parser.parse_args()
    stored = {}
    if args.results.exists():
        stored = json.loads(args.results.read_text(encoding="utf-8"))["openmc"]
    if not args.reuse:
        try:
            import openmc  # noqa: F401
        except ImportError:
            print("OpenMC is not installed: nothing to compare")
            return 0
        if not DATA.exists():
            print(f"no OpenMC data at {DATA}: nothing to compare")
            return 0
        import os
        os.environ["OPENMC_CROSS_SECTIONS"] = str(DATA)
        with tempfile.TemporaryDirectory() as tmp:
            for name in args.cases:
                wall = CASES[name]
                workdir = Path(tmp) / name.replace(" ", "-")
                workdir.mkdir()
                stored[name] = run_openmc(wall, args.particles, args.threads, workdir)
                print(f"{name}: {stored[name]['particles']} photons in {stored[name]['seconds']:.0f} s", flush=True)
    rows = {}
    print("photon flux in the ring (cm^-2 per source photon)")
    print(f"{'case':14s} {'OpenMC uncollided':>22s} {'module':>11s} {'ratio':>7s} {'OpenMC total':>22s} "
          f"{'module ans643':>13s} {'ratio':>7s}")
    for name, wall in CASES.items():
        if name not in stored:
            continue
        mc = stored[name]
        uncollided = module_fluxes(wall)
        built = module_fluxes(wall, hc.BuildupModel.ans643(BUILDUP[name]))
        layered = module_fluxes(wall, hc.BuildupModel.layered())
        rows[name] = {"module_uncollided": uncollided, "module_ans643": built, "buildup_material": BUILDUP[name],
                      "uncollided_ratio": uncollided / mc["uncollided"],
                      "source_energy_ratio": uncollided / mc["at_source_energy"], "ans643_ratio": built / mc["total"],
                      "module_layered": layered, "layered_ratio": layered / mc["total"]}
        print(f"{name:14s} {mc['uncollided']:.4e} ± {mc['uncollided_sd'] / mc['uncollided']:.1%} {uncollided:.4e} "
              f"{uncollided / mc['uncollided']:7.4f} {mc['total']:.4e} ± {mc['total_sd'] / mc['total']:.1%} "
              f"{built:13.4e} {built / mc['total']:7.4f}")
        print(f"{'':14s} at a source energy {mc['at_source_energy']:.4e} ± "
              f"{mc['at_source_energy_sd'] / mc['at_source_energy']:.1%}: module / OpenMC "
              f"{uncollided / mc['at_source_energy']:.4f}; layered build-up {layered:.4e}, "
              f"ratio {layered / mc['total']:.4f}")
    args.results.write_text(json.dumps({"openmc": stored, "module": rows}, indent=2) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
