"""Layered photon build-up against OpenMC, and its cost against one material's G-P factors.

    PYTHONPATH=<build dir> nice python bench/bench_layered_buildup.py [--threads 4] [--extra]
        [--cases water4-lead2-0.5MeV ...] [--results FILE] [--reuse] [--no-cost]

A point isotropic photon source sits at the centre of two or three spherical layers of water,
concrete, iron and lead (each layer given in mean free paths at the source energy; 1 to 20 mfp
in all; 0.5, 1.25 and 3 MeV). OpenMC tallies the track-length photon flux in a thin void shell
(0.05 cm) just outside the last layer, weighted by the ICRP 116 AP dose coefficients
(EnergyFunctionFilter) and by E μen/ρ of air (200 energy bins), and the same for uncollided
photons alone (CollisionFilter 0). B_MC, the dose build-up, is the dose over the point
kernel's uncollided dose at the shell; each point-kernel build-up is shown as its ratio to
B_MC: `BuildupModel.layered()` and `ans643` of each layer's material at the total τ (the best
of those per case, and the outermost layer's). Shields deeper than 6 mfp run with the module's
weight-window plan (examples/ww_openmc.py).

--extra runs the cases the layered rule was not chosen on instead (EXTRA_CASES: water 6 + iron
3, concrete 8 + lead 1 in both orders, water 2 + iron 2 + lead 2 + water 2, at 0.8 and 2 MeV;
then water 8 + lead 1.5, concrete 3 + iron 8 in both orders, water 1 + lead 1 + water 1, at 0.6,
1 and 1.5 MeV), their figures in layered_buildup_openmc_extra.json.

Every case's Monte Carlo figures go to --results (JSON) as it finishes; a case already there is
not run again, and --reuse runs nothing. Without OpenMC or its data the comparison is made from
the JSON alone. The cost part times calculate_dose with layered() and with ans643 of the outer
material on the same shields, in one run, and prints the ratio per line.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import sys
import tempfile
import time
from pathlib import Path

import halcyte_core as hc

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
sys.path.insert(0, str(HERE))
DATA = Path(os.environ.get("OPENMC_CROSS_SECTIONS")
            or HERE.parent.parent / "shared" / "nuclear-data" / "openmc" / "cross_sections.xml")
DEFAULT_RESULTS = HERE / "layered_buildup_openmc.json"

from bench_coupled_openmc import CONCRETE  # noqa: E402  the Monte Carlo library's ordinary concrete

SHELL_CM = 0.05
ENERGIES_EV = [0.5e6, 1.25e6, 3.0e6]
# Atom densities of natural iron (7.874 g/cm³) and lead (11.35 g/cm³): the library holds Fe54
# and Pb207/208 only, and a photon's cross-sections are those of the element.
IRON_ATOMS_B_CM = 7.874 * 6.02214076e23 / 55.845 * 1e-24
LEAD_ATOMS_B_CM = 11.35 * 6.02214076e23 / 207.2 * 1e-24
GP_NAMES = {"water": "water", "concrete": "concrete", "iron": "iron", "lead": "lead"}

# (material, mfp) inner to outer; every shield also runs reversed.
SHIELDS = [
    [("water", 0.5), ("lead", 0.5)],
    [("water", 4.0), ("lead", 2.0)],
    [("water", 2.0), ("lead", 8.0)],
    [("concrete", 2.0), ("lead", 2.0)],
    [("concrete", 15.0), ("lead", 5.0)],
    [("iron", 3.0), ("lead", 3.0)],
    [("concrete", 6.0), ("iron", 6.0)],
    [("water", 10.0), ("iron", 5.0)],
    [("water", 3.0), ("iron", 3.0), ("lead", 3.0)],
    [("concrete", 4.0), ("iron", 4.0), ("lead", 4.0)],
    [("water", 5.0), ("lead", 2.0), ("concrete", 5.0)],
]
SHIELDS = SHIELDS + [list(reversed(s)) for s in SHIELDS]
WEIGHT_WINDOWS_FROM_MFP = 6.0


def shield_name(shield) -> str:
    return "-".join(f"{m}{t:g}" for m, t in shield)


def case_name(shield, energy_ev: float) -> str:
    return f"{shield_name(shield)}-{energy_ev / 1e6:g}MeV"


CASES = {case_name(s, e): (s, e) for s in SHIELDS for e in ENERGIES_EV}
# Cases the layered rule was not chosen on (--extra): other energies, pairs and thicknesses, a
# four-layer shield; their runs go to layered_buildup_openmc_extra.json.
EXTRA_SHIELDS = [
    [("water", 6.0), ("iron", 3.0)],
    [("concrete", 8.0), ("lead", 1.0)],
    [("water", 2.0), ("iron", 2.0), ("lead", 2.0), ("water", 2.0)],
]
EXTRA_SHIELDS = EXTRA_SHIELDS + [list(reversed(s)) for s in EXTRA_SHIELDS[:2]]
EXTRA_ENERGIES_EV = [0.8e6, 2.0e6]
# A second batch, run after the first had been compared.
LATER_SHIELDS = [
    [("water", 8.0), ("lead", 1.5)],
    [("concrete", 3.0), ("iron", 8.0)],
    [("water", 1.0), ("lead", 1.0), ("water", 1.0)],
]
LATER_SHIELDS = LATER_SHIELDS + [list(reversed(s)) for s in LATER_SHIELDS[:2]]
LATER_ENERGIES_EV = [0.6e6, 1.0e6, 1.5e6]
EXTRA_CASES = {case_name(s, e): (s, e) for s in EXTRA_SHIELDS for e in EXTRA_ENERGIES_EV}
EXTRA_CASES.update({case_name(s, e): (s, e) for s in LATER_SHIELDS for e in LATER_ENERGIES_EV})
EXTRA_RESULTS = HERE / "layered_buildup_openmc_extra.json"


def hc_material(name: str) -> hc.Material:
    if name == "water":
        return hc.Material({"H1": 2.0, "O16": 1.0}, 1.0, "atom")
    if name == "concrete":
        fractions, _, density = CONCRETE
        return hc.Material(fractions, density)
    if name == "iron":
        return hc.Material({"Fe": 1.0}, 7.874)
    if name == "lead":
        return hc.Material({"Pb": 1.0}, 11.35)
    raise ValueError(name)


def hc_layers(shield, energy_ev: float) -> list[hc.Layer]:
    """Each layer as thick as its mfp at energy_ev."""
    layers = []
    for name, mfp in shield:
        material = hc_material(name)
        mu = -math.log(hc.calculate_photon_transmission_fraction([hc.Layer(1.0, material)], energy_ev))
        layers.append(hc.Layer(mfp / mu, material))
    return layers


# ---------------------------------------------------------------- the Monte Carlo side

# Mass energy-absorption coefficient of dry air (NIST, Hubbell and Seltzer), MeV -> cm²/g.
AIR_MU_EN = [(0.01, 4.742), (0.015, 1.334), (0.02, 0.5389), (0.03, 0.1537), (0.04, 0.06833), (0.05, 0.04098),
             (0.06, 0.03041), (0.08, 0.02407), (0.1, 0.02325), (0.15, 0.02496), (0.2, 0.02672), (0.3, 0.02872),
             (0.4, 0.02949), (0.5, 0.02966), (0.6, 0.02953), (0.8, 0.02882), (1.0, 0.02789), (1.25, 0.02666),
             (1.5, 0.02547), (2.0, 0.02345), (3.0, 0.02057), (4.0, 0.01870)]


def air_kerma_response(energy_ev):
    """E μen/ρ (air), MeV cm²/g, log-log in the table."""
    import numpy as np

    e_mev = np.asarray(energy_ev) / 1e6
    x = np.log([e for e, _ in AIR_MU_EN])
    y = np.log([v for _, v in AIR_MU_EN])
    return e_mev * np.exp(np.interp(np.log(np.clip(e_mev, 0.01, 4.0)), x, y))


def openmc_material(name: str):
    import openmc

    m = openmc.Material(name=name)
    if name == "water":
        m.add_nuclide("H1", 2.0)
        m.add_nuclide("O16", 1.0)
        m.set_density("g/cm3", 1.0)
    elif name == "concrete":
        fractions, mode, density = CONCRETE
        for nuclide, w in fractions.items():
            m.add_nuclide(nuclide, w, mode)
        m.set_density("g/cm3", density)
    elif name == "iron":
        m.add_nuclide("Fe54", 1.0)
        m.set_density("atom/b-cm", IRON_ATOMS_B_CM)
    elif name == "lead":
        m.add_nuclide("Pb207", 0.221 / 0.745)
        m.add_nuclide("Pb208", 0.524 / 0.745)
        m.set_density("atom/b-cm", LEAD_ATOMS_B_CM)
    else:
        raise ValueError(name)
    return m


def run_openmc(shield, energy_ev: float, threads: int, workdir: Path) -> dict:
    import numpy as np
    import openmc
    import openmc.data
    import ww_openmc

    openmc.reset_auto_ids()
    layers = hc_layers(shield, energy_ev)
    radii = np.cumsum([layer.thickness for layer in layers])
    outer_cm = float(radii[-1])
    materials = [openmc_material(name) for name, _ in shield]
    total_mfp = sum(t for _, t in shield)
    source = hc.Source("photon", energy_ev)
    plan = None
    if total_mfp > WEIGHT_WINDOWS_FROM_MFP:
        plan = hc.build_weight_windows_maybe(layers, source, hc.Quantity.dose("AP"), "photon",
                                             buildup=hc.BuildupModel.ans643(GP_NAMES[shield[-1][0]]))
    cells = ww_openmc.shield_cells([*zip(radii, materials), (outer_cm + SHELL_CM, None)],
                                   mesh_edges=plan.r_grid if plan else (), vacuum_at=outer_cm + SHELL_CM)
    detector = cells[-1]
    settings = openmc.Settings()
    settings.run_mode = "fixed source"
    settings.photon_transport = True
    settings.batches = 20
    # Sized for about 20-60 s on 4 threads: deeper shields cost more per particle.
    settings.particles = 100_000 if plan is None else (10_000 if total_mfp <= 12 else 6_000)
    settings.source = openmc.IndependentSource(space=openmc.stats.Point(), angle=openmc.stats.Isotropic(),
                                               energy=openmc.stats.Discrete([energy_ev], [1.0]), particle="photon")
    settings.output = {"summary": False, "tallies": False}
    if plan is not None:
        settings.weight_windows = [ww_openmc.weight_windows(plan)]
        settings.weight_windows_on = True
        settings.weight_window_checkpoints = {"collision": True, "surface": True}
    dose_e, dose_h = openmc.data.dose_coefficients("photon", "AP")
    edges = np.geomspace(1e3, 1.001 * energy_ev, 201)
    tallies = openmc.Tallies()
    for name, extra in (("all", []), ("uncollided", [openmc.CollisionFilter([0])])):
        dose = openmc.Tally(name=f"dose-{name}")
        dose.filters = [openmc.CellFilter([detector]), openmc.ParticleFilter(["photon"]), *extra,
                        openmc.EnergyFunctionFilter(dose_e, dose_h, interpolation="log-log")]
        dose.scores = ["flux"]
        spectrum = openmc.Tally(name=f"spectrum-{name}")
        spectrum.filters = [openmc.CellFilter([detector]), openmc.ParticleFilter(["photon"]), *extra,
                            openmc.EnergyFilter(edges)]
        spectrum.scores = ["flux"]
        tallies += [dose, spectrum]
    model = openmc.Model(geometry=openmc.Geometry(cells), materials=openmc.Materials(materials),
                         settings=settings, tallies=tallies)
    start = time.perf_counter()
    statepoint = model.run(cwd=workdir, threads=threads, output=False)
    seconds = time.perf_counter() - start
    volume_cm3 = 4.0 / 3.0 * math.pi * ((outer_cm + SHELL_CM) ** 3 - outer_cm ** 3)
    response = air_kerma_response(np.sqrt(edges[:-1] * edges[1:]))
    out = {"particles": settings.batches * settings.particles, "seconds": round(seconds, 1),
           "weight_windows": plan is not None, "outer_cm": outer_cm,
           "thickness_cm": [layer.thickness for layer in layers]}
    with openmc.StatePoint(statepoint) as sp:
        for name in ("all", "uncollided"):
            dose = sp.get_tally(name=f"dose-{name}")
            spectrum = sp.get_tally(name=f"spectrum-{name}")
            flux = spectrum.mean.ravel() * response
            kerma_sd = float(np.sqrt(np.sum((spectrum.std_dev.ravel() * response) ** 2)))
            out[f"dose_{name}"] = float(dose.mean.sum()) / volume_cm3  # pSv cm² per source photon
            out[f"dose_{name}_rel"] = float(dose.std_dev.sum()) / float(dose.mean.sum())
            out[f"kerma_{name}"] = float(flux.sum()) / volume_cm3  # MeV/g per source photon
            out[f"kerma_{name}_rel"] = kerma_sd / float(flux.sum())
    # The point kernel's uncollided dose averaged over the shell: each uncollided photon crosses
    # it radially, SHELL_CM of track.
    tau = -math.log(hc.calculate_photon_transmission_fraction(layers, energy_ev))
    coefficient = math.exp(float(np.interp(math.log(energy_ev), np.log(dose_e), np.log(dose_h))))
    out["tau"] = tau
    out["dose_uncollided_kernel"] = math.exp(-tau) * SHELL_CM / volume_cm3 * coefficient
    out["kerma_uncollided_kernel"] = math.exp(-tau) * SHELL_CM / volume_cm3 * float(air_kerma_response(energy_ev))
    out["b_dose"] = out["dose_all"] / out["dose_uncollided_kernel"]
    out["b_kerma"] = out["kerma_all"] / out["kerma_uncollided_kernel"]
    return out


# ---------------------------------------------------------------- the module side

def module_factors(shield, energy_ev: float) -> dict[str, float]:
    """B of layered() and of ans643 of every material of the shield at the total τ."""
    layers = hc_layers(shield, energy_ev)
    out = {}
    if hasattr(hc.BuildupModel, "layered"):
        out["layered"] = hc.calculate_photon_uncollided_flux(layers, energy_ev,
                                                             hc.BuildupModel.layered()).buildup_factor
    for name in dict.fromkeys(m for m, _ in shield):
        out[name] = hc.calculate_photon_uncollided_flux(layers, energy_ev,
                                                        hc.BuildupModel.ans643(GP_NAMES[name])).buildup_factor

    # Broder's sum, each layer's factor at the depths of its two faces (the shield cut there).
    def factor(name, count):
        if count == 0:
            return 1.0
        model = hc.BuildupModel.ans643(GP_NAMES[name])
        return hc.calculate_photon_uncollided_flux(layers[:count], energy_ev, model).buildup_factor

    out["broder"] = sum(factor(name, n + 1) - (factor(name, n) if n else 0.0) for n, (name, _) in enumerate(shield))
    return out


def table(results: dict, tolerance: float = 0.20, cases: dict | None = None) -> tuple[list[str], dict]:
    lines = ["| shield, inner to outer (mfp) | E (MeV) | B_MC dose (±) | layered | best single | outermost | Broder |",
             "|---|---|---|---|---|---|---|"]
    summary = {"cases": 0, "layered_within": 0, "best_single_within": 0, "layered_worst": 1.0,
               "best_single_worst": 1.0, "failures": [], "best_single_off": 0,
               "layered_within_there": 0}
    for name, (shield, energy_ev) in (CASES if cases is None else cases).items():
        if name not in results:
            continue
        mc = results[name]
        b_mc = mc["b_dose"]
        factors = module_factors(shield, energy_ev)
        singles = {m: factors[m] / b_mc for m, _ in shield}
        best = min(singles, key=lambda m: abs(math.log(singles[m])))
        outer = shield[-1][0]
        layered = factors.get("layered", float("nan")) / b_mc
        summary["cases"] += 1
        if abs(layered - 1) <= tolerance:
            summary["layered_within"] += 1
        else:
            summary["failures"].append(name)
        if abs(singles[best] - 1) <= tolerance:
            summary["best_single_within"] += 1
        else:
            summary["best_single_off"] += 1
            summary["layered_within_there"] += abs(layered - 1) <= tolerance
        if abs(math.log(layered)) > abs(math.log(summary["layered_worst"])):
            summary["layered_worst"] = layered
        if abs(math.log(singles[best])) > abs(math.log(summary["best_single_worst"])):
            summary["best_single_worst"] = singles[best]
        label = " + ".join(f"{m} {t:g}" for m, t in shield)
        lines.append(f"| {label} | {energy_ev / 1e6:g} | {b_mc:.3g} ± {100 * mc['dose_all_rel']:.1f} % | "
                     f"{layered:.2f} | {best} {singles[best]:.2f} | {singles[outer]:.2f} | {factors['broder'] / b_mc:.2f} |")
    return lines, summary


# ---------------------------------------------------------------- the cost

def cost(rounds: int = 5) -> list[str]:
    import timeit

    out = ["| case | ans643 (outer) | layered | ratio |", "|---|---|---|---|"]
    twenty = [(0.1e6 * 30 ** (k / 19), 1.0) for k in range(20)]  # 0.1-3 MeV, evenly in ln E
    for shield, lines_ev in ((SHIELDS[1], [1.25e6]), (SHIELDS[8], [1.25e6]),
                             (SHIELDS[8], [(e, 1.0) for e in (0.2e6, 0.5e6, 0.8e6, 1.25e6, 2e6, 3e6)]),
                             (SHIELDS[8], twenty), (SHIELDS[19], twenty)):
        layers = hc_layers(shield, 1.25e6)
        source = hc.Source("photon", lines_ev[0] if len(lines_ev) == 1 else lines_ev)
        models = {"ans643": hc.BuildupModel.ans643(GP_NAMES[shield[-1][0]]), "layered": hc.BuildupModel.layered()}
        best = {k: float("inf") for k in models}
        for _ in range(rounds):  # alternate rounds so both see the same machine load
            for key, model in models.items():
                n = 2000
                t = timeit.timeit(lambda: hc.calculate_dose(layers, source, "AP", model), number=n) / n
                best[key] = min(best[key], t)
        per_line = len(lines_ev)
        label = f"{shield_name(shield)}, {per_line} line{'s' if per_line > 1 else ''}"
        out.append(f"| {label} | {1e9 * best['ans643'] / per_line:.0f} ns | {1e9 * best['layered'] / per_line:.0f} ns |"
                   f" {best['layered'] / best['ans643']:.2f} |")
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--extra", action="store_true",
                        help="the cases the rule was not chosen on (EXTRA_CASES, their own results file)")
    parser.add_argument("--cases", nargs="+", choices=list(CASES) + list(EXTRA_CASES))
    parser.add_argument("--results", type=Path)
    parser.add_argument("--reuse", action="store_true", help="only read the Monte Carlo figures from --results")
    parser.add_argument("--no-cost", action="store_true", help="skip the timing")
    args = parser.parse_args()
    cases = EXTRA_CASES if args.extra else CASES
    args.cases = args.cases or list(cases)
    args.results = args.results or (EXTRA_RESULTS if args.extra else DEFAULT_RESULTS)
    stored = json.loads(args.results.read_text()) if args.results.exists() else {}
    missing = [c for c in args.cases if c not in stored]
    if missing and not args.reuse:
        try:
            import openmc  # noqa: F401
        except ImportError:
            print("openmc is not installed: comparing the stored figures only")
            missing = []
        if missing and not DATA.exists():
            print(f"no OpenMC data library at {DATA}: comparing the stored figures only")
            missing = []
        os.environ["OPENMC_CROSS_SECTIONS"] = str(DATA)
        with tempfile.TemporaryDirectory() as tmp:
            for name in missing:
                shield, energy_ev = cases[name]
                work = Path(tmp) / name
                work.mkdir()
                stored[name] = run_openmc(shield, energy_ev, args.threads, work)
                r = stored[name]
                print(f"{name}: B_MC dose {r['b_dose']:.3f} ± {100 * r['dose_all_rel']:.1f} %, "
                      f"{r['particles']} photons, {r['seconds']} s", flush=True)
                args.results.write_text(json.dumps(stored, indent=1, sort_keys=True))
    lines, summary = table(stored, cases=cases)
    print("\n".join(lines))
    print(f"layered within 20 % of B_MC on {summary['layered_within']} of {summary['cases']} cases "
          f"(worst {summary['layered_worst']:.2f}); the best single material on {summary['best_single_within']} "
          f"(worst {summary['best_single_worst']:.2f})")
    print(f"where the best single material is off by more than 20 % ({summary['best_single_off']} cases), "
          f"layered is within 20 % on {summary['layered_within_there']}")
    if summary["failures"]:
        print("layered beyond 20 %: " + ", ".join(summary["failures"]))
    if not args.no_cost and hasattr(hc.BuildupModel, "layered"):
        print("\n".join(cost()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
