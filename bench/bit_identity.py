"""Bit-for-bit comparison of two builds of halcyte_core over a table of random cases.

    python bench/bit_identity.py --baseline /path/to/old/python --candidate /path/to/new/python

Each interpreter imports its own build and evaluates the same cases, drawn from one seed:
random stacks (voids, elements, nuclides, formulas, atom and mass modes, mixes, broken
materials), mono energies and spectra of 1 to 60 lines over and beyond the tables' ranges,
every geometry spelling and the analytic build-up models. Every float of every result is
compared as float.hex; every failure by exception type and message. Exit status 1 on any
difference.

`--only KINDS` picks the function kinds compared (default: all); the secondary-photon dose
is a kind of its own (`secondary`) so it can be left out once a change to it is intended.
`gp` draws its own cases (from the seed + 1, so the other kinds' draws stay as they were): photon
shields of the built-in G-P materials from 0 to 300 mean free paths, with `ans643` and
fixed-coefficient G-P models. `long` draws (from the seed + 2) spectra of 700 to 3,000 lines, long
enough to be split over threads, with every line's share compared too. Two kinds of difference are intended and counted apart: where
the baseline gave NaN or an infinity ("was not finite"), and where its attenuation e^-tau had
fallen below the smallest normal double, so its product with a build-up factor was 0 or had
lost its digits ("underflowed"; an importance value below the smallest normal double).
`--no-repr` leaves the results' reprs out of the comparison (for a build whose reprs changed).

A material that the build refuses at construction (builds that resolve every key there) makes
every case of its stack fail with that refusal; the case list stays the same for both builds.
"""
from __future__ import annotations

import argparse
import json
import math
import random
import subprocess
import sys
import warnings
from collections import Counter

KINDS = ("transmission", "flux", "dose", "spectrum", "fractions", "importance", "secondary", "gp", "long")

ELEMENTS = ["H", "C", "N", "O", "Na", "Mg", "Al", "Si", "K", "Ca", "Fe", "Ni", "Cr", "Cu", "Zn", "W",
            "Pb", "B", "Li", "Cd", "Gd", "U", "Th", "Bi", "Ti", "Mn", "S", "Cl", "Ar", "Xe", "Sn", "Ba"]
NUCLIDES = ["H1", "H2", "H3", "B10", "Li6", "C12", "O16", "Fe56", "Fe54", "U235", "U238", "Pu239",
            "Pb208", "Am241", "Tc99", "Cm246", "Gd157", "Cd113", "Zr90", "Ta181"]
FORMULAS = ["H2O", "SiO2", "CaCO3", "Fe2O3", "B4C", "CH2", "C2H4", "Al2O3", "UO2", "PbO", "NaCl",
            "H2.5O", "C8H8", "Li2CO3", "BeO", "CaSO4H4O2", "MgO", "TiO2"]
BROKEN_KEYS = ["Xx", "Tc", "Pm", "", "h2o", "H2.5.1O", "Fe55", "TcO2", "Fe56 ", "HXx", "H2O!", "Ag110_m1",
               "Fe0", "O2Tc", "é", "H-1"]
GEOMETRIES = ["AP", "PA", "RLAT", "LLAT", "ROT", "ISO", "ap", "Iso", "rot", "rlat", "\u0131so",
              "\u017fomething", "XX", "AP ", "", "llat"]
BAD_GEOMETRIES = {"XX", "AP ", "", "\u017fomething"}


def log_uniform(rng, lo, hi):
    return math.exp(rng.uniform(math.log(lo), math.log(hi)))


def random_composition(rng):
    count = rng.choice([1, 1, 2, 3, 4, 6, 10])
    pool = ELEMENTS * 3 + NUCLIDES * 2 + FORMULAS * 2
    keys = {}
    for _ in range(count):
        keys[rng.choice(pool)] = rng.choice([1.0, 0.5, rng.uniform(1e-4, 1.0), log_uniform(rng, 1e-6, 1e3)])
    if rng.random() < 0.06:
        keys[rng.choice(BROKEN_KEYS)] = 1.0
    return keys


class Refused:
    """A material refused at construction, standing in for it and for its layer."""

    def __init__(self, error):
        self.error = error
        self.material = self

    def nuclide_mass_fractions(self):
        raise self.error


def random_material(hc, rng, depth=0):
    kind = rng.random()
    if depth < 1 and kind < 0.1:
        a, b = random_material(hc, rng, depth + 1), random_material(hc, rng, depth + 1)
        wa, wb = rng.choice([(0.5, 0.5), (1.0, 3.0), (0.0, 1.0), (rng.random(), rng.random())])
        mix = hc.Material.mass_mix if rng.random() < 0.5 else hc.Material.volume_mix
        try:
            if isinstance(a, Refused) or isinstance(b, Refused):
                raise ValueError("a mix of a refused material")
            return mix(a, wa, b, wb)
        except ValueError:
            return hc.Material({"Fe": 1.0}, 7.87)
    mode = "mass" if rng.random() < 0.7 else ("atom" if rng.random() < 0.95 else rng.choice(["Mass", "volume"]))
    composition, density = random_composition(rng), log_uniform(rng, 1e-4, 22.0)
    try:
        return hc.Material(composition, density, mode)
    except ValueError as error:
        return Refused(error)


def random_stack(hc, rng):
    layers = []
    for _ in range(rng.choice([0, 1, 1, 2, 3, 3, 4, 5])):
        thickness = rng.choice([log_uniform(rng, 1e-3, 200.0), 10.0, 1e-9])
        if rng.random() < 0.15:
            layers.append(hc.Layer(thickness))
            continue
        material = random_material(hc, rng)
        if isinstance(material, Refused):
            material.thickness = thickness
            layers.append(material)
        else:
            layers.append(hc.Layer(thickness, material))
    return layers


def guarded(layers, thunk):
    """The thunk, or the refusal of the stack's first refused material."""
    refused = next((layer for layer in layers if isinstance(layer, Refused)), None)
    if refused is None:
        return thunk

    def refuse():
        raise refused.error
    return refuse


def random_energy(rng, particle):
    if rng.random() < 0.08:
        return rng.choice([0.0, -1.0, 1e-6, 2e7, 2.0000000000000004e7, 1.5e8, 1e11, 1e4, 1e10, 0.5, 1.0,
                           9999.999999999998, 1e-3, 1e-5, 3e11])
    if particle == "photon":
        return log_uniform(rng, 5e3, 2e10) if rng.random() < 0.9 else log_uniform(rng, 0.5, 2e11)
    return log_uniform(rng, 1e-5, 2e7) if rng.random() < 0.9 else log_uniform(rng, 1e-6, 3e8)


def random_lines(rng, particle):
    if rng.random() < 0.05:
        return rng.choice([[], [(1e6, 0.0)], [(1e6, 1.0), (2e6, -1.0)], [(1e6, 2.0), (2e6, -1.0)],
                           [(1e6, 1.0), (-1.0, 1.0)]])
    n = rng.choice([1, 2, 3, 5, 8, 20, 60])
    lines = [(random_energy(rng, particle) if rng.random() < 0.1 else
              (log_uniform(rng, 1e4, 1e10) if particle == "photon" else log_uniform(rng, 1e-3, 2e7)),
              rng.choice([1.0, rng.random(), log_uniform(rng, 1e-3, 1e3)])) for _ in range(n)]
    if rng.random() < 0.2:
        lines += lines[: rng.randint(1, len(lines))]  # repeated energies
    return lines


def random_buildup(hc, rng):
    r = rng.random()
    if r < 0.4:
        return None
    if r < 0.55:
        return hc.BuildupModel.linear(rng.uniform(0, 2))
    if r < 0.7:
        return hc.BuildupModel.polynomial([1.0, rng.uniform(0, 1), rng.uniform(0, 0.1)])
    if r < 0.85:
        return hc.BuildupModel.taylor(rng.uniform(1, 20), -rng.uniform(0, 0.2), rng.uniform(0, 0.1))
    return hc.BuildupModel.constant(rng.uniform(0.5, 3))


SHOW_REPR = True


def encode(value):
    if isinstance(value, float):
        return value.hex()
    if value is None or isinstance(value, (int, str, bool)):
        return value
    if isinstance(value, dict):
        return sorted((k, encode(v)) for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return [encode(v) for v in value]
    fields = [name for name in ("flux", "dose", "optical_thickness", "transmission_fraction", "buildup_factor",
                                "neutron_dose", "secondary_photon_dose", "total_dose", "total_distance_cm",
                                "source_strength") if hasattr(value, name)]
    shown = repr(value) if SHOW_REPR else None
    return [type(value).__name__, shown] + [[f, encode(getattr(value, f))] for f in fields]


def outcome(fn):
    try:
        return ["ok", encode(fn())]
    except Exception as e:  # every failure is compared by type and message
        return ["error", type(e).__name__, str(e)]


def cases(hc, seed, count, kinds):
    """(kind, label, thunk) for `count` random draws; the same seed gives the same cases."""
    rng = random.Random(seed)
    for i in range(count):
        particle = "photon" if rng.random() < 0.55 else "neutron"
        layers = random_stack(hc, rng)
        energy = random_energy(rng, particle)
        lines = random_lines(rng, particle)
        geometry = rng.choice(GEOMETRIES) if rng.random() < 0.3 else "AP"
        buildup = random_buildup(hc, rng)
        mono, spectrum = hc.Source(particle, energy), None
        try:
            spectrum = hc.Source(particle, lines)
        except (TypeError, ValueError):
            pass
        tag = f"{i}:{particle}"
        twin = {"photon": (hc.calculate_photon_transmission_fraction, hc.calculate_photon_uncollided_flux,
                           hc.calculate_photon_dose_rate),
                "neutron": (hc.calculate_neutron_transmission_fraction, hc.calculate_neutron_uncollided_flux,
                            hc.calculate_neutron_dose_rate)}[particle]
        if "transmission" in kinds:
            yield "transmission", tag, guarded(layers, lambda: hc.calculate_transmission(layers, mono))
            yield "transmission", tag + ":twin", guarded(layers, lambda: twin[0](layers, energy))
        if "flux" in kinds:
            yield "flux", tag, guarded(layers, lambda: hc.calculate_flux(layers, mono, buildup))
            yield "flux", tag + ":twin", guarded(layers, lambda: twin[1](layers, energy, buildup))
        if "dose" in kinds:
            yield "dose", tag, guarded(layers, lambda: hc.calculate_dose(layers, mono, geometry, buildup))
            yield "dose", tag + ":twin", guarded(layers, lambda: twin[2](layers, energy, geometry, buildup))
        if "spectrum" in kinds and spectrum is not None:
            yield "spectrum", tag + ":transmission", guarded(layers,
                                                             lambda: hc.calculate_transmission(layers, spectrum))
            yield "spectrum", tag + ":flux", guarded(layers, lambda: hc.calculate_flux(layers, spectrum, buildup))
            yield "spectrum", tag + ":dose", guarded(layers,
                                                     lambda: hc.calculate_dose(layers, spectrum, geometry, buildup))
            yield "spectrum", tag + ":twin", guarded(layers, lambda: twin[2](layers, lines, geometry, buildup))
        if "fractions" in kinds:
            for j, layer in enumerate(layers):
                if layer.material is not None:
                    yield "fractions", f"{tag}:{j}", layer.material.nuclide_mass_fractions
        if "importance" in kinds and i % 4 == 0 and layers:
            quantity = hc.Quantity.dose(geometry) if geometry not in BAD_GEOMETRIES else hc.Quantity.flux()
            radius = sum(layer.thickness for layer in layers)
            yield "importance", tag, guarded(layers, lambda: [hc.importance_at(layers, mono, quantity, r)
                                                              for r in (0.0, radius / 3, radius)])
        if "secondary" in kinds and particle == "neutron" and i % 3 == 0:
            yield "secondary", tag, guarded(layers, lambda: hc.calculate_secondary_photon_dose(layers, mono, geometry,
                                                                                                buildup))


GP_MATERIALS = {"lead": ({"Pb": 1.0}, 11.35), "iron": ({"Fe": 1.0}, 7.874), "water": ({"H2O": 1.0}, 1.0),
                "tungsten": ({"W": 1.0}, 19.3), "concrete": ({"O": 0.53, "Si": 0.34, "Ca": 0.08, "Al": 0.04,
                                                             "H": 0.01}, 2.3),
                "uranium": ({"U": 1.0}, 18.9), "tin": ({"Sn": 1.0}, 7.29), "aluminum": ({"Al": 1.0}, 2.7)}


def gp_cases(hc, seed, count):
    """Photon shields of G-P materials, thin to far beyond where the factor overflows."""
    rng = random.Random(seed + 1)
    for i in range(count // 4):
        name = rng.choice(sorted(GP_MATERIALS))
        material = hc.Material(*GP_MATERIALS[name])
        energy = log_uniform(rng, 1.5e4, 1.5e7)
        mu = -math.log(hc.calculate_photon_transmission_fraction([hc.Layer(1e-3, material)], energy)) / 1e-3
        mfp = rng.choice([rng.uniform(0, 40), rng.uniform(40, 300), log_uniform(rng, 1e-3, 1e4)])
        layers = [hc.Layer(rng.uniform(0, 50))] if rng.random() < 0.5 else []
        layers.append(hc.Layer(mfp / mu, material))
        model = (hc.BuildupModel.ans643(name) if rng.random() < 0.8 else
                 hc.BuildupModel.geometric_progression(rng.uniform(1, 3), rng.uniform(0.3, 2.2), rng.uniform(-0.3, 0.3),
                                                       rng.uniform(10, 20), rng.uniform(-0.1, 0.1)))
        mono = hc.Source("photon", energy)
        lines = hc.Source("photon", [(log_uniform(rng, 1.5e4, 1.5e7), rng.uniform(1e-6, 1)) for _ in range(4)])
        tag = f"gp{i}:{name}"
        yield "gp", tag + ":flux", lambda: hc.calculate_flux(layers, mono, model)
        yield "gp", tag + ":dose", lambda: hc.calculate_dose(layers, mono, "AP", model)
        yield "gp", tag + ":spectrum", lambda: hc.calculate_dose(layers, lines, "ISO", model)
        radius = sum(layer.thickness for layer in layers)
        yield "gp", tag + ":importance", lambda: [hc.importance_at(layers, mono, hc.Quantity.dose("AP"), r, model)
                                                  for r in (radius / 2, radius)]


def long_cases(hc, seed, count):
    """Spectra of many lines (a few beyond the tables' range) through random stacks and models."""
    rng = random.Random(seed + 2)
    for i in range(max(1, count // 40)):
        particle = "photon" if rng.random() < 0.7 else "neutron"
        layers = random_stack(hc, rng)
        n = rng.choice([700, 1023, 1024, 1127, 2000, 3000])
        lines = [(log_uniform(rng, 1.5e4, 1.5e7) if particle == "photon" else log_uniform(rng, 1e-3, 2e7),
                  rng.uniform(1e-6, 1.0)) for _ in range(n)]
        if rng.random() < 0.2:
            lines[rng.randrange(n)] = (random_energy(rng, particle), 1.0)
        model = random_buildup(hc, rng)
        if particle == "photon" and rng.random() < 0.5:
            model = hc.BuildupModel.ans643(rng.choice(sorted(GP_MATERIALS)))
        source = hc.Source(particle, lines)
        tag = f"long{i}:{particle}:{n}"

        def dose(layers=layers, source=source, model=model):
            r = hc.calculate_dose(layers, source, "AP", model)
            return [r, [sorted(line.items()) for line in r.lines]]
        yield "long", tag + ":dose", guarded(layers, dose)
        yield "long", tag + ":flux", guarded(layers, lambda: hc.calculate_flux(layers, source, model))


def not_finite(record):
    """Whether a record's values hold a NaN or an infinity."""
    if isinstance(record, str):
        return record in ("nan", "inf", "-inf")
    if isinstance(record, list):
        return any(not_finite(item) for item in record)
    return False


def underflowed(kind, record):
    """Whether a record's attenuation (or, for importances, a value) is below the smallest normal double."""
    def small(text):
        return isinstance(text, str) and abs(float.fromhex(text)) < sys.float_info.min
    if record[0] != "ok":
        return False
    value = record[1]
    if kind in ("importance", "gp") and value and value[0] != "CalcResult":
        return any(small(v) for v in value)
    return any(isinstance(f, list) and f[0] == "transmission_fraction" and small(f[1]) for f in value)


def emit(seed, count, kinds):
    import halcyte_core as hc
    warnings.simplefilter("ignore")  # a build may warn of keys it still reads
    records = [[kind, label, outcome(thunk)] for kind, label, thunk in cases(hc, seed, count, kinds)]
    if "gp" in kinds:
        records += [[kind, label, outcome(thunk)] for kind, label, thunk in gp_cases(hc, seed, count)]
    if "long" in kinds:
        records += [[kind, label, outcome(thunk)] for kind, label, thunk in long_cases(hc, seed, count)]
    json.dump(records, sys.stdout)


def run(python, args):
    command = [python, __file__, "--emit", "--seed", str(args.seed), "--count", str(args.count),
               "--only", ",".join(args.only)] + (["--no-repr"] if args.no_repr else [])
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline")
    parser.add_argument("--candidate", default=sys.executable)
    parser.add_argument("--seed", type=int, default=20261219)
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("--only", type=lambda s: s.split(","), default=list(KINDS))
    parser.add_argument("--emit", action="store_true")
    parser.add_argument("--no-repr", action="store_true")
    args = parser.parse_args()
    global SHOW_REPR
    SHOW_REPR = not args.no_repr
    if args.emit:
        emit(args.seed, args.count, set(args.only))
        return 0
    old, new = run(args.baseline, args), run(args.candidate, args)
    if [r[:2] for r in old] != [r[:2] for r in new]:
        print("the two builds drew different case lists")
        return 1
    total, errors, differ, mended, lifted = Counter(), Counter(), [], Counter(), Counter()
    for (kind, label, a), (_, _, b) in zip(old, new):
        total[kind] += 1
        errors[kind] += a[0] == "error"
        if a != b:
            if not_finite(a):
                mended[kind] += 1
            elif underflowed(kind, a):
                lifted[kind] += 1
            else:
                differ.append((kind, label, a, b))
    print(f"{'kind':14s} {'cases':>7s} {'of which errors':>16s} {'different':>10s} {'was not finite':>15s} "
          f"{'underflowed':>12s}")
    for kind in args.only:
        print(f"{kind:14s} {total[kind]:7d} {errors[kind]:16d} {sum(d[0] == kind for d in differ):10d} "
              f"{mended[kind]:15d} {lifted[kind]:12d}")
    print(f"{'all':14s} {sum(total.values()):7d} {sum(errors.values()):16d} {len(differ):10d} "
          f"{sum(mended.values()):15d} {sum(lifted.values()):12d}")
    for kind, label, a, b in differ[:10]:
        print(f"DIFFERENT {kind} {label}:\n  baseline  {a}\n  candidate {b}")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
