"""Per-nuclide constants of neutron moderation: a thermal group and slowing-down groups.

For every nuclide with an evaluation, from the same pointwise data as the
removal tables (PENDF MF3 MT1/MT2 at 293.6 K, or the lowest-temperature group
of an OpenMC HDF5 file) and the same elastic angular distributions:

- thermal, at 0.0253 eV: the absorption cross-section sigma_a = sigma_t - sigma_el
  (only elastic scattering and absorption are open there) and the transport
  cross-section sigma_tr = sigma_t - mu_lab * sigma_el;
- slowing-down groups of equal lethargy from GROUP_LOW_EV to GROUP_HIGH_EV: the
  lethargy average of sigma_tr and of the slowing-down power xi * sigma_el, with
  xi = 1 + alpha ln(alpha) / (1 - alpha), alpha = ((A - 1) / (A + 1))^2, the
  mean lethargy gain of elastic scattering isotropic in the centre-of-mass
  frame.  Inelastic scattering is left out of the slowing-down power.

Averages take the pointwise values linearly between the evaluation's points
and integrate in lethargy (trapezoids on the union of the group bounds and
the evaluation grid), so resolved resonances count with their lethargy width.
A nuclide without an evaluation gets the record of the same stand-in as its
removal table (reported).
"""
from __future__ import annotations

import math
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

import removal_tables
from manifest import ManifestRow, read_manifest
from report import Section
from table_writer import encode_moderation_set

THERMAL_EV = 0.0253
GROUP_LOW_EV = 0.5
GROUP_HIGH_EV = 2.0e7
GROUP_COUNT = 32
WORKERS = 4  # the machine is shared


def group_bounds() -> np.ndarray:
    return np.geomspace(GROUP_LOW_EV, GROUP_HIGH_EV, GROUP_COUNT + 1)


def mean_lethargy_gain(awr: float) -> float:
    if awr <= 1.0 + 1e-9:
        return 1.0
    alpha = ((awr - 1.0) / (awr + 1.0)) ** 2
    return 1.0 + alpha * math.log(alpha) / (1.0 - alpha)


def lethargy_average(energies: np.ndarray, values: np.ndarray, lo: float, hi: float) -> float:
    inside = energies[(energies > lo) & (energies < hi)]
    points = np.concatenate(([lo], inside, [hi]))
    v = np.interp(points, energies, values)
    u = np.log(points)
    return float(np.sum((v[1:] + v[:-1]) * np.diff(u)) / 2.0 / (u[-1] - u[0]))


def _nuclide_constants(row: ManifestRow):
    if row.format == "openmc-h5":
        energies, total, elastic, awr, dist = removal_tables.read_openmc(row)
    else:
        energies, total, elastic, awr, dist = removal_tables.read_endf_pendf(row)
    note = "mu_lab from the elastic angular distribution"
    if dist is None:
        dist = removal_tables.endf_sections.AngularDistribution(awr=awr, center_of_mass=True, isotropic=True)
        note = f"NO elastic angular distribution: mu_lab = 2/(3A) = {2 / (3 * awr):.5f}"
    curve_e, curve_mu = removal_tables.mean_cosine_curve(dist)
    order = np.argsort(curve_e, kind="stable")
    mu_lab = np.interp(energies, curve_e[order], curve_mu[order])
    transport = np.maximum(total - mu_lab * elastic, 0.0)
    if not energies[0] <= THERMAL_EV:
        raise ValueError(f"{row.nuclide}: evaluation starts at {energies[0]} eV, above {THERMAL_EV} eV")
    sigma_t = float(np.interp(THERMAL_EV, energies, total))
    sigma_el = float(np.interp(THERMAL_EV, energies, elastic))
    absorption = sigma_t - sigma_el
    if absorption < -1e-9 * sigma_t:
        raise ValueError(f"{row.nuclide}: elastic {sigma_el} b above total {sigma_t} b at {THERMAL_EV} eV")
    xi = mean_lethargy_gain(awr)
    bounds = group_bounds()
    top = energies[-1]
    group_transport, group_slowing = [], []
    for lo, hi in zip(bounds[:-1], bounds[1:]):
        if lo >= top:  # above the evaluation: its last group's values
            group_transport.append(group_transport[-1])
            group_slowing.append(group_slowing[-1])
            continue
        hi = min(hi, top)
        group_transport.append(lethargy_average(energies, transport, lo, hi))
        group_slowing.append(xi * lethargy_average(energies, elastic, lo, hi))
    thermal_transport = float(np.interp(THERMAL_EV, energies, transport))
    return (row.nuclide, max(absorption, 0.0), thermal_transport, group_transport, group_slowing, xi, top,
            note)


def build(nuclear_data: Path, section: Section) -> dict[str, bytes]:
    rows = read_manifest(nuclear_data)
    evaluated_rows = [r for r in rows if r.format != "none"]
    with ProcessPoolExecutor(max_workers=WORKERS) as pool:
        results = list(pool.map(_nuclide_constants, evaluated_rows, chunksize=4))
    bounds = group_bounds()
    section.line(f"{GROUP_COUNT} slowing-down groups of equal lethargy, {GROUP_LOW_EV:g} to {GROUP_HIGH_EV:g} eV; "
                 f"thermal constants at {THERMAL_EV} eV")
    records = {}
    by_name = {r.nuclide: r for r in rows}
    for name, absorption, transport, g_tr, g_sl, xi, top, note in results:
        records[name] = (absorption, transport, g_tr, g_sl)
        line = (f"{name}: {by_name[name].library}, thermal sigma_a {absorption:.5g} b, sigma_tr {transport:.5g} b, "
                f"xi {xi:.5f}, {note}")
        if top < GROUP_HIGH_EV:
            line += f"; evaluation ends at {top:g} eV, groups above keep its last group's values"
        if "NO elastic" in note or top < GROUP_HIGH_EV:
            section.warn(line)
        else:
            section.line(line)
    removal_tables.fill_stand_ins(records, rows, section)
    for check, low, high in (("H1", 0.30, 0.36), ("B10", 3500.0, 4100.0), ("O16", 0.0, 1e-3)):
        if check in records and not low <= records[check][0] <= high:
            raise ValueError(f"{check}: thermal absorption {records[check][0]} b outside [{low}, {high}] b")
    payload = encode_moderation_set(bounds.tolist(),
                                    ((n, a, t, g, s) for n, (a, t, g, s) in records.items()))
    section.line(f"moderation.bin: {len(records)} records ({len(results)} evaluated)")
    return {"moderation.bin": payload}
