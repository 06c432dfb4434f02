"""Neutron removal cross-sections per nuclide (barns).

For every nuclide heavier than hydrogen the removal cross-section is the
transport cross-section

    sigma_rem(E) = sigma_t(E) - mu_lab(E) * sigma_el(E),

with mu_lab the mean laboratory-frame cosine of elastic scattering: a
collision that scatters the neutron forward with little energy loss (elastic
scattering on a heavy nucleus) counts only by the part that turns the
neutron away, while absorption, inelastic scattering and wide-angle elastic
scattering count fully.  For the hydrogen isotopes (and the free neutron,
A ~ 1) one elastic collision takes away on average half the energy or more,
so every collision removes the neutron: sigma_rem = sigma_t.

sigma_t and sigma_el are pointwise at room temperature (PENDF MF3 MT1/MT2 at
293.6 K, or the 294 K / 300 K group of an OpenMC HDF5 file, whose total is
the sum of its non-redundant reactions).  mu_lab comes from the elastic
angular distribution (ENDF MF4/MT2 or the HDF5 elastic angle distribution),
converted from the centre-of-mass frame with the two-body kinematics of a
nucleus of mass ratio A:  mu_lab = (1 + A mu) / sqrt(A^2 + 2 A mu + 1),
averaged over the distribution; it is interpolated linearly in incident
energy onto the cross-section grid.  Without an angular distribution (Mn55)
scattering is taken as isotropic in the centre-of-mass frame,
mu_lab = 2 / (3 A), and the report says so.

A nuclide without an evaluation gets the record of the nearest evaluated
isotope of its element (smallest difference of mass number, ties to the
heavier, ground states before metastable states), reported as a stand-in.

A minor isotope of a natural element (under 5 % of its atoms) whose
evaluation ends below that of the element's most abundant isotope is
extended above its end with the major isotope's values, scaled by the ratio
of the two at the junction, so that the natural element reaches as high as
its major isotope; the report names every extension.  An isotope of 5 % or
more is never extended, and neither is a major isotope: there the natural
element stops where the evaluation stops.
"""
from __future__ import annotations

import re
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import h5py
import numpy as np

import endf_sections
import nuclide_tables
from manifest import ManifestRow, read_manifest
from report import Section
from table_writer import encode_table_set
from thinning import interpolate_table, merge_plain_repeats, remove_triple_energies, thin_grid

FIRST_EV = 1e-5
MAX_POINTS = 4000
REL_TOL = 5e-3
ABS_FLOOR_B = 1e-6  # a micro-barn: irrelevant for any shield, keeps near-zero values sane
# Tolerances tried in turn when the 0.5 % table would exceed MAX_POINTS
# (dense resolved resonances); the report names every nuclide that needs one.
TOLERANCE_LADDER = (REL_TOL, 7.5e-3, 1e-2, 1.5e-2, 2e-2, 3e-2, 4e-2, 5e-2, 6e-2, 8e-2, 0.1, 0.15, 0.2)
HYDROGEN_LIKE = ("n", "H")  # A ~ 1: removal is the total cross-section
MINOR_ABUNDANCE = 0.05  # atom fraction below which an isotope may borrow its major isotope's shape
_NAME = re.compile(r"([A-Z][a-z]?|n)(\d+)(?:_m(\d+))?$")

_GAUSS_MU, _GAUSS_W = np.polynomial.legendre.leggauss(96)
_GAUSS8_X, _GAUSS8_W = np.polynomial.legendre.leggauss(8)


def split_name(name: str) -> tuple[str, int, int]:
    """("Ag", 110, 1) for "Ag110_m1"."""
    match = _NAME.match(name)
    if not match:
        raise ValueError(f"not a nuclide name: {name!r}")
    return match.group(1), int(match.group(2)), int(match.group(3) or 0)


def lab_cosine(mu_cm: np.ndarray, awr: float) -> np.ndarray:
    return (1.0 + awr * mu_cm) / np.sqrt(awr * awr + 2.0 * awr * mu_cm + 1.0)


def mean_cosine_legendre(coefficients: np.ndarray, awr: float, center_of_mass: bool) -> float:
    if not center_of_mass:
        return float(coefficients[0]) if len(coefficients) else 0.0
    order = np.arange(1, len(coefficients) + 1)
    series = np.concatenate(([0.5], (2 * order + 1) / 2.0 * coefficients))
    density = np.polynomial.legendre.legval(_GAUSS_MU, series)
    weight = _GAUSS_W * density
    return float(np.sum(weight * lab_cosine(_GAUSS_MU, awr)) / np.sum(weight))


def mean_cosine_table(mu: np.ndarray, density: np.ndarray, law: int, awr: float,
                      center_of_mass: bool) -> float:
    """Mean lab cosine of a tabulated density on [-1, 1] (law 1 histogram, else linear)."""
    lo, hi = mu[:-1], mu[1:]
    half = (hi - lo)[:, None] / 2.0
    points = (lo + hi)[:, None] / 2.0 + half * _GAUSS8_X[None, :]
    if law == 1:
        f = np.repeat(density[:-1, None], len(_GAUSS8_X), axis=1)
    else:
        width = np.where(hi > lo, hi - lo, 1.0)[:, None]
        f = density[:-1, None] + (points - lo[:, None]) / width * (density[1:] - density[:-1])[:, None]
    weight = f * half * _GAUSS8_W[None, :]
    cosine = lab_cosine(points, awr) if center_of_mass else points
    return float(np.sum(weight * cosine) / np.sum(weight))


def mean_cosine_curve(dist: endf_sections.AngularDistribution) -> tuple[np.ndarray, np.ndarray]:
    """(incident energies, mean lab cosine) of an elastic angular distribution."""
    if dist.isotropic:
        value = 2.0 / (3.0 * dist.awr) if dist.center_of_mass else 0.0
        return np.array([0.0, 1e12]), np.array([value, value])
    values = []
    for shape in dist.shapes:
        if shape[0] == "legendre":
            values.append(mean_cosine_legendre(shape[1], dist.awr, dist.center_of_mass))
        else:
            values.append(mean_cosine_table(shape[1], shape[2], shape[3], dist.awr,
                                            dist.center_of_mass))
    return np.array(dist.energies, dtype=float), np.array(values)


def read_endf_pendf(row: ManifestRow):
    """(energies, sigma_t, sigma_el, awr, angular distribution or None)."""
    xs = endf_sections.pendf_cross_section(row.pendf, (1, 2))
    energies, total = xs[1]
    el_e, elastic = xs[2]
    if not np.array_equal(el_e, energies):
        elastic = np.interp(energies, el_e, elastic, left=0.0, right=0.0)
    dist = endf_sections.elastic_angular_distribution(row.evaluation) if row.evaluation else None
    head = endf_sections.sections(row.pendf, {(3, 1)})[(3, 1)][0]
    awr = endf_sections.endf_float(head[11:22])
    return energies, total, elastic, awr, dist


def read_openmc(row: ManifestRow):
    with h5py.File(row.evaluation, "r") as handle:
        group = handle[next(iter(handle))]
        temperature = sorted(group["energy"])[0]
        energies = group["energy"][temperature][()]
        total = np.zeros_like(energies)
        elastic = None
        for key in sorted(group["reactions"]):
            reaction = group["reactions"][key]
            data = reaction[temperature]["xs"]
            start = int(data.attrs["threshold_idx"])
            values = data[()]
            if int(reaction.attrs["mt"]) == 2:
                elastic = np.zeros_like(energies)
                elastic[start:start + len(values)] = values
            if int(reaction.attrs["redundant"]) == 0:
                total[start:start + len(values)] += values
        awr = float(group.attrs["atomic_weight_ratio"])
        reaction = group["reactions"]["reaction_002"]
        angle = reaction["product_0/distribution_0/angle"]
        dist = endf_sections.AngularDistribution(
            awr=awr, center_of_mass=bool(reaction.attrs["center_of_mass"]))
        table = angle["mu"][()]
        offsets = angle["mu"].attrs["offsets"]
        laws = angle["mu"].attrs["interpolation"]
        bounds = list(offsets) + [table.shape[1]]
        for i, energy in enumerate(angle["energy"][()]):
            part = slice(bounds[i], bounds[i + 1])
            dist.energies.append(float(energy))
            dist.shapes.append(("table", table[0, part], table[1, part], int(laws[i])))
    return energies, total, elastic, awr, dist


def removal_curve(row: ManifestRow, symbol: str):
    """(energies, removal barns, note on the angular data) on the evaluation grid."""
    if row.format == "openmc-h5":
        energies, total, elastic, awr, dist = read_openmc(row)
    else:
        energies, total, elastic, awr, dist = read_endf_pendf(row)
    if symbol in HYDROGEN_LIKE:
        return energies, total, "sigma_t (hydrogen-like)"
    note = "mu_lab from the elastic angular distribution"
    if dist is None:
        dist = endf_sections.AngularDistribution(awr=awr, center_of_mass=True, isotropic=True)
        note = (f"NO elastic angular distribution: mu_lab = 2/(3A) = {2 / (3 * awr):.5f} "
                f"(isotropic in the centre-of-mass frame, A = {awr:g})")
    curve_e, curve_mu = mean_cosine_curve(dist)
    order = np.argsort(curve_e, kind="stable")
    mu_lab = np.interp(energies, curve_e[order], curve_mu[order])
    removal = np.maximum(total - mu_lab * elastic, 0.0)
    return energies, removal, note


def _nuclide_table(row: ManifestRow):
    symbol = split_name(row.nuclide)[0]
    energies, removal, note = removal_curve(row, symbol)
    energies, (removal,) = merge_plain_repeats(energies, [removal])
    energies, (removal,) = remove_triple_energies(energies, [removal])
    if energies[-1] == energies[-2]:  # never end with a step
        energies, removal = np.delete(energies, -2), np.delete(removal, -2)
    if abs(energies[0] / FIRST_EV - 1.0) < 1e-9:
        energies[0] = FIRST_EV  # HDF5 grids store 1e-5 eV as 9.999999999999999e-06
    else:
        raise ValueError(f"{row.nuclide}: grid starts at {energies[0]} eV, not {FIRST_EV}")
    for tolerance in TOLERANCE_LADDER:
        keep = thin_grid(energies, [removal], 0.99 * tolerance, ABS_FLOOR_B)
        if len(keep) <= MAX_POINTS:
            break
    else:
        raise ValueError(f"{row.nuclide}: cannot thin to {MAX_POINTS} points")
    return (row.nuclide, len(energies), tolerance, note,
            energies[keep].tolist(), removal[keep].tolist())


def choose_stand_in(name: str, evaluated: list[str]) -> str | None:
    symbol, mass, _ = split_name(name)
    candidates = [n for n in evaluated if split_name(n)[0] == symbol]
    if not candidates:
        return None

    def distance(candidate: str):
        _, a, state = split_name(candidate)
        return abs(a - mass), -a, state

    return min(candidates, key=distance)


def fill_stand_ins(records: dict, rows: list[ManifestRow], section: Section, name_library: bool = True) -> None:
    """Gives every nuclide of the manifest without an evaluation the record of its stand-in
    (choose_stand_in among the nuclides `records` holds), in place, each with a warning; the
    stand-in's library follows its name when `name_library`."""
    by_name = {r.nuclide: r for r in rows}
    evaluated = sorted(records)
    for row in rows:
        if row.format != "none":
            continue
        stand_in = choose_stand_in(row.nuclide, evaluated)
        if stand_in is None:
            section.warn(f"{row.nuclide}: no evaluation and no evaluated isotope of its element; no record")
            continue
        records[row.nuclide] = records[stand_in]
        library = f" ({by_name[stand_in].library})" if name_library else ""
        section.warn(f"{row.nuclide}: no evaluation; STAND-IN uses the record of {stand_in}{library}")


def extend_with_major(minor: tuple[list[float], list[float]],
                      major: tuple[list[float], list[float]]) -> tuple[list[float], list[float], float]:
    """(energies, values, scale): the minor table followed by the major table's points
    above the minor's end, times the ratio of the minor's end value to the major's value
    there (the value above a step), so the joined table is continuous at the junction."""
    energies, values = minor
    major_e, major_v = major
    end_ev = energies[-1]
    at_end = float(interpolate_table(major_e, major_v, [end_ev])[0])
    if not at_end > 0.0:
        raise ValueError(f"major isotope's removal at {end_ev:g} eV is {at_end}: cannot scale")
    scale = values[-1] / at_end
    above = [i for i, e in enumerate(major_e) if e > end_ev]
    return (energies + [major_e[i] for i in above],
            values + [scale * major_v[i] for i in above], scale)


def extend_minor_isotopes(tables: dict, compositions: dict[str, list[tuple[str, float]]],
                          section: Section) -> None:
    """Extends, in place, the minor isotopes whose evaluation stops below their major's."""
    for element, composition in compositions.items():
        major, _ = max(composition, key=lambda item: item[1])
        if any(name not in tables for name, _ in composition):
            raise ValueError(f"{element}: natural isotopes without a removal record")
        major_end = tables[major][0][-1]
        for name, fraction in composition:
            end = tables[name][0][-1]
            if name == major or end >= major_end:
                continue
            if fraction >= MINOR_ABUNDANCE:
                section.line(f"{element}: {name} ({fraction:.2%}) ends at {end:g} eV, below "
                             f"{major} ({major_end:g} eV); {MINOR_ABUNDANCE:.0%} or more of the "
                             f"element, not extended: natural {element} stops at {end:g} eV")
                continue
            energies, values, scale = extend_with_major(tables[name], tables[major])
            if len(energies) > MAX_POINTS:
                raise ValueError(f"{name}: {len(energies)} points once extended, over {MAX_POINTS}")
            added = len(energies) - len(tables[name][0])
            tables[name] = (energies, values)
            section.warn(f"{name} ({fraction:.3%} of {element}): evaluation ends at {end:g} eV; "
                         f"EXTENDED to {major_end:g} eV with {major}'s {added} points above, "
                         f"times {scale:.5f} (matched at {end:g} eV)")


def build(nuclear_data: Path, section: Section) -> dict[str, bytes]:
    rows = read_manifest(nuclear_data)
    evaluated_rows = [r for r in rows if r.format != "none"]
    with ProcessPoolExecutor() as pool:
        results = list(pool.map(_nuclide_table, evaluated_rows, chunksize=1))
    tables = {}
    by_name = {r.nuclide: r for r in rows}
    for name, original, tolerance, note, energies, values in results:
        row = by_name[name]
        tables[name] = (energies, values)
        source = (row.evaluation or row.pendf).name
        line = (f"{name}: {row.library} {source}, {original} -> {len(energies)} points, "
                f"{16 * len(energies)} bytes, {note}")
        if tolerance != REL_TOL:
            section.warn(f"{line}; needs {tolerance:.1%} (not {REL_TOL:.1%}) to fit "
                         f"{MAX_POINTS} points")
        elif "NO elastic" in note:
            section.warn(line)
        else:
            section.line(line)
    evaluated = sorted(tables)
    fill_stand_ins(tables, rows, section)
    extend_minor_isotopes(tables, nuclide_tables.tables(nuclear_data)[1], section)
    points = [len(tables[name][0]) for name in evaluated]
    payload = encode_table_set((n, e, v) for n, (e, v) in tables.items())
    section.line(f"neutron_removal.bin: {len(tables)} records ({len(results)} evaluated), "
                 f"{min(points)} to {max(points)} points")
    return {"neutron_removal.bin": payload}
