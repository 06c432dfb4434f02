"""Per-nuclide multigroup constants of the removal-diffusion neutron field.

Groups: FAST_GROUPS of equal lethargy from GROUP_TOP_EV down to FAST_BOTTOM_EV, SLOW_GROUPS of
equal lethargy from there down to THERMAL_TOP_EV, and the thermal groups below it (bounds
THERMAL_BOUNDS_EV). These are the finest groups; the module works on pairs of the groups above
thermal (two of these merged, by lethargy width) and on the thermal groups as they are, and a
benchmark merges four to show the dose has converged.

For each nuclide with an evaluation, from the pointwise cross-sections (PENDF MF3 at 293.6 K, or
the lowest-temperature group of an OpenMC HDF5 file) and the elastic angular distribution the
removal tables read (ENDF MF4/MT2 or the HDF5 elastic angle distribution), per group g:

- transport_b: the lethargy average of sigma_t - mu_lab sigma_el (1/E weighting, infinite
  dilution: no resonance self-shielding);
- forward_b: the lethargy average of mu_lab sigma_el, the part of elastic scattering the
  transport correction takes off the group's own scattering (and that the removal
  cross-section of a hydrogen isotope keeps in);
- transfer_b[g][g'] for g' <= g: neutrons born in group g' per collision-rate unit in g,
  the transport correction taken off the diagonal:
  * elastic: sigma_el times the probability that E' = E ((1 + alpha) + (1 - alpha) mu_cm) / 2
    falls in g', from the cumulative distribution of the centre-of-mass cosine (Legendre
    coefficients integrated exactly, or the tabulated density), averaged over SUBPOINTS
    energies of equal lethargy in g;
  * inelastic scattering to a level (MT51-90, QI of the section): E' uniform between the two
    energies of isotropic centre-of-mass emission; the continuum (MT91, or MT4 where no
    levels are given) and the reactions that emit neutrons with a residual nucleus (MT16 x2,
    MT17 x3, MT37 x4, MT22, MT28 x1, MT24, MT41 x2): an evaporation spectrum
    E' exp(-E'/T) up to U = E - |Q|, T = sqrt(8 U / A) MeV (level-density parameter A/8 per
    MeV); each reaction's shape from the same SUBPOINTS energies, scaled to its pointwise
    lethargy average times its neutron multiplicity.
  Every other reaction (capture, charged particles, fission) removes the neutron.
- thermal groups: averages over a Maxwellian flux E exp(-E/kT) at THERMAL_KELVIN within each
  group (the temperature of the pointwise data, whose elastic cross-section is already that of a
  free gas of target nuclei): the absorption sigma_t - sigma_el flux-weighted, and the transport
  sigma_t - mu_fg sigma_el weighted as the diffusion coefficient is (the flux average of
  1/sigma_tr), mu_fg the laboratory mean cosine of elastic scattering on a free gas of the
  nuclide at that temperature (isotropic in the centre-of-mass frame). At thermal energies the
  target's motion makes scattering on hydrogen nearly isotropic (mu_fg = 0.35 at 0.0253 eV, not
  the 2/3 of a target at rest): the diffusion coefficient of a hydrogenous medium is half the one
  of the resting-target cosine. Scattering between the thermal groups, down and up, from the
  same free-gas kinematics (sampled; what would leave the thermal range stays in its top group),
  the transport correction taken off the diagonal. The thermal groups follow how an absorber
  hardens the thermal spectrum (1/v absorption in iron lets the upper groups through) and how a
  moderator brings it back to the Maxwellian.

A group above the end of an evaluation repeats the last group it reaches. A nuclide without an
evaluation gets the record of the same stand-in as its removal table (reported).
"""
from __future__ import annotations

import math
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import h5py
import numpy as np

import endf_sections
import removal_tables
from manifest import ManifestRow, read_manifest
from report import Section
from table_writer import encode_group_set

GROUP_TOP_EV = 2.0e7
FAST_BOTTOM_EV = 1.0e5
THERMAL_TOP_EV = 0.625
THERMAL_BOUNDS_EV = (0.01, 0.018, 0.032, 0.056, 0.1, 0.18, 0.32)  # inside the thermal range: eight groups
THERMAL_KELVIN = 293.6
BOLTZMANN_EV_PER_K = 8.617333262e-5
FREE_GAS_ENERGIES = 12     # incident energies of the free-gas mean cosine, log-spaced
FREE_GAS_SAMPLES = 40000   # target velocities per energy (a fixed seed: the table is reproducible)
THERMAL_SAMPLES = 200000   # collisions per thermal group for its transfers
MAXWELL_POINTS = 400
LOWEST_EV = 1e-5
FAST_GROUPS = 20
SLOW_GROUPS = 12
SUBPOINTS = 32
WORKERS = 4  # the machine is shared

LEVELS = range(51, 91)
# Reactions that leave a neutron field behind them besides the levels: MT -> neutrons emitted.
EVAPORATION = {91: 1, 16: 2, 17: 3, 37: 4, 22: 1, 28: 1, 24: 2, 41: 2}
WANTED_MTS = (1, 2, 4, *EVAPORATION, *LEVELS)


def group_bounds() -> np.ndarray:
    """Ascending bounds, eV: the thermal group, then the slow and the fast groups."""
    fast = np.geomspace(FAST_BOTTOM_EV, GROUP_TOP_EV, FAST_GROUPS + 1)
    slow = np.geomspace(THERMAL_TOP_EV, FAST_BOTTOM_EV, SLOW_GROUPS + 1)
    return np.concatenate(([LOWEST_EV], THERMAL_BOUNDS_EV, slow, fast[1:]))


THERMAL_GROUPS = len(THERMAL_BOUNDS_EV) + 1


def lethargy_average(energies: np.ndarray, values: np.ndarray, lo: float, hi: float) -> float:
    inside = energies[(energies > lo) & (energies < hi)]
    points = np.concatenate(([lo], inside, [hi]))
    v = np.interp(points, energies, values, left=0.0, right=values[-1])
    u = np.log(points)
    return float(np.sum((v[1:] + v[:-1]) * np.diff(u)) / 2.0 / (u[-1] - u[0]))


def free_gas_cosines(awr: float, energies: np.ndarray) -> np.ndarray:
    """The laboratory mean cosine of elastic scattering, isotropic in the centre-of-mass frame,
    on target nuclei of mass ratio `awr` moving as a free gas at THERMAL_KELVIN, at each incident
    energy (eV): the average over target velocities weighted by the relative speed (the
    collision rate), sampled with a fixed seed."""
    rng = np.random.default_rng(20240101)
    out = np.empty(len(energies))
    for k, energy in enumerate(energies):
        speed, out_velocity = free_gas_scatter(rng, awr, np.full(FREE_GAS_SAMPLES, energy))
        out[k] = float(np.sum(speed * out_velocity[:, 2] / np.linalg.norm(out_velocity, axis=1)) / np.sum(speed))
    return out


def free_gas_scatter(rng, awr: float, energies: np.ndarray):
    """One collision per incident energy on a free-gas target: the relative speed (the collision
    rate is sigma_free times it over the neutron's speed) and the outgoing velocity, in units
    where a neutron of energy E moving along z has velocity (0, 0, sqrt(E))."""
    kt = BOLTZMANN_EV_PER_K * THERMAL_KELVIN
    n = len(energies)
    neutron = np.zeros((n, 3))
    neutron[:, 2] = np.sqrt(energies)
    target = rng.normal(0.0, math.sqrt(kt / (2.0 * awr)), (n, 3))  # each component: variance kT / 2A
    speed = np.linalg.norm(neutron - target, axis=1)
    centre = (neutron + awr * target) / (1.0 + awr)
    direction = rng.normal(size=(n, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    return speed, centre + (awr / (1.0 + awr)) * speed[:, None] * direction


def free_gas_rate_factor(awr: float, energies: np.ndarray) -> np.ndarray:
    """<relative speed> / neutron speed on a free gas: the broadened elastic cross-section over
    the free-atom one, (1 + 1/(2a^2)) erf(a) + exp(-a^2) / (a sqrt(pi)), a^2 = A E / kT."""
    kt = BOLTZMANN_EV_PER_K * THERMAL_KELVIN
    a = np.sqrt(awr * energies / kt)
    erf = np.vectorize(math.erf)(a)
    return (1.0 + 1.0 / (2.0 * a * a)) * erf + np.exp(-a * a) / (a * math.sqrt(math.pi))


def thermal_constants(energies: np.ndarray, total: np.ndarray, elastic: np.ndarray, awr: float,
                      bounds: np.ndarray):
    """Per thermal group (`bounds`, ascending, THERMAL_GROUPS + 1 of them): transport,
    absorption, total (barns) and the scattering into every thermal group, [from, to]:
    Maxwellian averages at THERMAL_KELVIN within each group, the transport as 1 / <1 / sigma_tr>
    (the diffusion coefficient's weighting) with the free-gas mean cosine, the scattering from
    collisions sampled on the free gas at incident energies drawn from the group's Maxwellian."""
    kt = BOLTZMANN_EV_PER_K * THERMAL_KELVIN
    rng = np.random.default_rng(20240102)
    groups = len(bounds) - 1
    transport, absorption, s_total = np.zeros(groups), np.zeros(groups), np.zeros(groups)
    scatter = np.zeros((groups, groups))
    for g in range(groups):
        grid = np.geomspace(bounds[g], bounds[g + 1], MAXWELL_POINTS)
        weight = grid * np.exp(-grid / kt) * np.gradient(grid)  # Maxwellian flux per energy, times dE
        weight /= weight.sum()
        s_t = np.interp(grid, energies, total)
        s_el = np.interp(grid, energies, elastic)
        curve_e = np.geomspace(bounds[g], bounds[g + 1], FREE_GAS_ENERGIES)
        mu = np.interp(np.log(grid), np.log(curve_e), free_gas_cosines(awr, curve_e))
        transport[g] = 1.0 / np.sum(weight / np.maximum(s_t - mu * s_el, 1e-30))
        absorption[g] = np.sum(weight * np.maximum(s_t - s_el, 0.0))
        s_total[g] = np.sum(weight * s_t)
        # Incident energies from the group's Maxwellian flux (its cumulative 1 - (1 + x) e^-x
        # inverted), each collision weighted by its rate.
        x = grid / kt
        cumulative = -(1.0 + x) * np.exp(-x)
        drawn = np.interp(rng.uniform(cumulative[0], cumulative[-1], THERMAL_SAMPLES), cumulative, grid)
        speed, out_velocity = free_gas_scatter(rng, awr, drawn)
        free = np.interp(drawn, energies, elastic) / free_gas_rate_factor(awr, drawn)
        rate = free * speed / np.sqrt(drawn)
        landing = np.clip(np.searchsorted(bounds, np.sum(out_velocity ** 2, axis=1), side="right") - 1, 0,
                          groups - 1)
        scatter[g] = np.bincount(landing, weights=rate, minlength=groups) / THERMAL_SAMPLES
    return transport, absorption, s_total, scatter


def cm_cosine_cdf(dist: endf_sections.AngularDistribution, energy: float, mu: np.ndarray) -> np.ndarray:
    """P(mu_cm <= mu) at the tabulated incident energy nearest below `energy`."""
    if dist.isotropic or not dist.energies or not dist.center_of_mass:
        return np.clip((mu + 1.0) / 2.0, 0.0, 1.0)
    k = max(0, int(np.searchsorted(np.asarray(dist.energies), energy, side="right")) - 1)
    shape = dist.shapes[k]
    if shape[0] == "legendre":
        a = shape[1]
        # f = 1/2 + sum (2l+1)/2 a_l P_l; its integral from -1 is (mu+1)/2 + sum a_l (P_{l+1} - P_{l-1}) / 2.
        cdf = (mu + 1.0) / 2.0
        for l, coefficient in enumerate(a, start=1):
            up = np.polynomial.legendre.legval(mu, [0] * (l + 1) + [1])
            down = np.polynomial.legendre.legval(mu, [0] * (l - 1) + [1])
            cdf = cdf + coefficient * (up - down) / 2.0
    else:
        x, f, law = shape[1], shape[2], shape[3]
        if law == 1:
            pieces = f[:-1] * np.diff(x)
        else:
            pieces = (f[:-1] + f[1:]) / 2.0 * np.diff(x)
        cum = np.concatenate(([0.0], np.cumsum(np.maximum(pieces, 0.0))))
        cdf = np.interp(mu, x, cum / cum[-1] if cum[-1] > 0 else (x + 1.0) / 2.0)
    return np.clip(np.maximum.accumulate(np.clip(cdf, 0.0, 1.0)), 0.0, 1.0)


def subpoints(lo: float, hi: float) -> np.ndarray:
    u = np.log(lo) + (np.arange(SUBPOINTS) + 0.5) / SUBPOINTS * math.log(hi / lo)
    return np.exp(u)


def elastic_shape(dist, awr: float, energy: float, bounds: np.ndarray) -> np.ndarray:
    """Probabilities of landing in each group for an elastic collision at `energy`."""
    alpha = ((awr - 1.0) / (awr + 1.0)) ** 2
    ratio = np.clip(bounds / energy, 0.0, None)
    if alpha >= 1.0:
        return np.zeros(len(bounds) - 1)
    mu = np.clip((2.0 * ratio - (1.0 + alpha)) / (1.0 - alpha), -1.0, 1.0)
    cdf = cm_cosine_cdf(dist, energy, mu)
    return np.maximum(np.diff(cdf), 0.0)


def level_shape(awr: float, q_ev: float, energy: float, bounds: np.ndarray) -> np.ndarray:
    """Isotropic centre-of-mass emission to a level |Q| above the ground state: E' uniform
    between E (A delta -/+ 1)^2 / (A + 1)^2, delta = sqrt(1 - (A + 1)|Q| / (A E))."""
    inside = 1.0 - (awr + 1.0) * abs(q_ev) / (awr * energy)
    if inside <= 0.0:
        return np.zeros(len(bounds) - 1)
    delta = math.sqrt(inside)
    lo = energy * (awr * delta - 1.0) ** 2 / (awr + 1.0) ** 2
    hi = energy * (awr * delta + 1.0) ** 2 / (awr + 1.0) ** 2
    if hi <= lo:
        return np.zeros(len(bounds) - 1)
    clipped = np.clip(bounds, lo, hi)
    return np.diff(clipped) / (hi - lo)


def evaporation_shape(awr: float, q_ev: float, energy: float, bounds: np.ndarray) -> np.ndarray:
    available = energy - abs(q_ev)
    if available <= 0.0:
        return np.zeros(len(bounds) - 1)
    temperature = math.sqrt(8.0 * (available / 1e6) / max(awr, 1.0)) * 1e6
    x = np.clip(bounds, 0.0, available) / temperature
    cdf = 1.0 - (1.0 + x) * np.exp(-x)
    total = cdf[-1]
    return np.diff(cdf) / total if total > 0 else np.zeros(len(bounds) - 1)


def read_pendf(row: ManifestRow):
    """energies, total, elastic, awr, dist, reactions {mt: (q, energies, xs)}."""
    found = endf_sections.sections(row.pendf, {(3, mt) for mt in WANTED_MTS})
    reactions = {}
    for (_, mt), lines in found.items():
        reader = endf_sections.RecordReader(lines)
        reader.cont()  # HEAD: ZA, AWR
        head, energies, values = reader.tab1()
        reactions[mt] = (head[1], energies, values)
    energies, total = reactions[1][1], reactions[1][2]
    el_e, elastic = reactions[2][1], reactions[2][2]
    if not np.array_equal(el_e, energies):
        elastic = np.interp(energies, el_e, elastic, left=0.0, right=0.0)
    dist = endf_sections.elastic_angular_distribution(row.evaluation) if row.evaluation else None
    awr = endf_sections.endf_float(found[(3, 1)][0][11:22])
    return energies, total, elastic, awr, dist, reactions


def read_h5(row: ManifestRow):
    energies, total, elastic, awr, dist = removal_tables.read_openmc(row)
    reactions = {}
    with h5py.File(row.evaluation, "r") as handle:
        group = handle[next(iter(handle))]
        temperature = sorted(group["energy"])[0]
        for key in sorted(group["reactions"]):
            reaction = group["reactions"][key]
            mt = int(reaction.attrs["mt"])
            if mt not in WANTED_MTS or mt in (1, 2):
                continue
            data = reaction[temperature]["xs"]
            start = int(data.attrs["threshold_idx"])
            values = data[()]
            reactions[mt] = (float(reaction.attrs["Q_value"]), energies[start:start + len(values)], values)
    return energies, total, elastic, awr, dist, reactions


def nuclide_constants(row: ManifestRow):
    if row.format == "openmc-h5":
        energies, total, elastic, awr, dist, reactions = read_h5(row)
    else:
        energies, total, elastic, awr, dist, reactions = read_pendf(row)
    notes = []
    if dist is None:
        dist = endf_sections.AngularDistribution(awr=awr, center_of_mass=True, isotropic=True)
        notes.append("NO elastic angular distribution: isotropic in the centre-of-mass frame")
    elif not dist.center_of_mass and not dist.isotropic:
        notes.append("elastic angles given in the laboratory frame: energy transfer taken as isotropic in the "
                     "centre-of-mass frame")
    curve_e, curve_mu = removal_tables.mean_cosine_curve(dist)
    order = np.argsort(curve_e, kind="stable")
    mu_lab = np.interp(energies, curve_e[order], curve_mu[order])
    transport = np.maximum(total - mu_lab * elastic, 0.0)
    forward = mu_lab * elastic

    levels = [mt for mt in LEVELS if mt in reactions]
    continuum = [mt for mt in EVAPORATION if mt in reactions]
    if not levels and 91 not in reactions and 4 in reactions:
        continuum.append(4)  # inelastic given only as its sum
        notes.append("inelastic scattering only as MT4: evaporation spectrum")
    multiplicity = {**EVAPORATION, 4: 1}

    bounds = group_bounds()
    groups = len(bounds) - 1
    top = energies[-1]
    tr, fw = np.zeros(groups), np.zeros(groups)
    transfer = np.zeros((groups, groups))  # [from, to]
    thermal = THERMAL_GROUPS
    t_tr, t_abs, t_total, t_scatter = thermal_constants(energies, total, elastic, awr, bounds[:thermal + 1])
    for g in range(thermal):
        tr[g] = t_tr[g]
        fw[g] = max(t_total[g] - t_tr[g], 0.0)
        # The sampled scattering out of the group scaled to the group's sigma_t - sigma_a, so
        # that what the transport leaves after it is the absorption; the forward part off the
        # diagonal.
        out = t_scatter[g].sum()
        kept = max(t_tr[g] - t_abs[g] + fw[g], 0.0)
        transfer[g, :thermal] = t_scatter[g] * (kept / out if out > 0 else 0.0)
        transfer[g, g] -= fw[g]
    last = thermal - 1
    for g in range(thermal, groups):
        lo, hi = bounds[g], bounds[g + 1]
        if lo >= top:
            # Above the evaluation: the last group reached, moved up by as many groups.
            shift = g - last
            tr[g], fw[g] = tr[last], fw[last]
            for to in range(0, last + 1):
                if to + shift <= g:
                    transfer[g, to + shift] = transfer[last, to]
            continue
        last = g
        hi = min(hi, top)
        tr[g] = lethargy_average(energies, transport, lo, hi)
        fw[g] = lethargy_average(energies, forward, lo, hi)
        points = subpoints(lo, hi)
        elastic_g = lethargy_average(energies, elastic, lo, hi)
        shape = np.mean([elastic_shape(dist, awr, e, bounds) for e in points], axis=0)
        if shape.sum() > 0:
            transfer[g] += elastic_g * shape / shape.sum()
        for mt in levels + continuum:
            q, r_e, r_xs = reactions[mt]
            if mt in LEVELS and q == 0.0:
                continue
            sigma = np.interp(points, r_e, r_xs, left=0.0, right=0.0)
            if not np.any(sigma > 0):
                continue
            rows = [(level_shape if mt in LEVELS else evaporation_shape)(awr, q, e, bounds) for e in points]
            weighted = np.sum([s * r for s, r in zip(sigma, rows)], axis=0)
            if weighted.sum() <= 0:
                continue
            average = lethargy_average(r_e, r_xs, lo, hi)
            transfer[g] += multiplicity.get(mt, 1) * average * weighted / weighted.sum()
        transfer[g, g] -= fw[g]
    for g in range(thermal, groups):
        transfer[g, g + 1:] = 0.0  # up-scattering only within the thermal groups
    lower = [float(transfer[g, to]) for g in range(groups) for to in range(g + 1)]
    upper = [float(transfer[g, to]) for g in range(groups) for to in range(g + 1, groups)]
    return row.nuclide, tr.tolist(), fw.tolist(), lower, upper, awr, top, notes


def row_start_upper(g: int, groups: int) -> int:
    """Where group g's up-scatters begin in the upper triangle, row by row."""
    return sum(groups - 1 - k for k in range(g))


def build(nuclear_data: Path, section: Section) -> dict[str, bytes]:
    rows = read_manifest(nuclear_data)
    evaluated_rows = [r for r in rows if r.format != "none"]
    with ProcessPoolExecutor(max_workers=WORKERS) as pool:
        results = list(pool.map(nuclide_constants, evaluated_rows, chunksize=2))
    bounds = group_bounds()
    section.line(f"{len(bounds) - 1} groups: {THERMAL_GROUPS} thermal below {THERMAL_TOP_EV} eV (bounds "
                 f"{', '.join(f'{b:g}' for b in THERMAL_BOUNDS_EV)} eV; Maxwellian averages at {THERMAL_KELVIN} K, "
                 "free-gas elastic cosine and transfers), "
                 f"{SLOW_GROUPS} of equal lethargy to {FAST_BOTTOM_EV:g} eV, {FAST_GROUPS} to {GROUP_TOP_EV:g} eV; "
                 f"{SUBPOINTS} energies per group for the transfer shapes")
    records = {}
    by_name = {r.nuclide: r for r in rows}
    for name, tr, fw, lower, upper, awr, top, notes in results:
        records[name] = (tr, fw, lower, upper)
        line = f"{name}: {by_name[name].library}, A {awr:.4f}"
        if top < GROUP_TOP_EV:
            notes = [*notes, f"evaluation ends at {top:g} eV, groups above repeat the last"]
        if notes:
            section.warn(line + "; " + "; ".join(notes))
        else:
            section.line(line)
    removal_tables.fill_stand_ins(records, rows, section, name_library=False)
    # Checks against known constants: H1 thermal absorption, O16 nearly transparent, the
    # balance of a scatterer (every collision leaves one neutron, to a few per cent).
    # H1: its 1/v capture times the group's Maxwellian average of 1/v (0.332 b at 0.0253 eV);
    # its transport about that of scattering isotropic in the laboratory (20 b free), not a
    # third of it; up-scattering out of the lowest group nearly all of its scattering.
    groups = len(bounds) - 1
    h1 = records["H1"]
    kt = BOLTZMANN_EV_PER_K * THERMAL_KELVIN
    for g in range(THERMAL_GROUPS):
        grid = np.geomspace(bounds[g], bounds[g + 1], MAXWELL_POINTS)
        weight = grid * np.exp(-grid / kt) * np.gradient(grid)
        expected = 0.3326 * float(np.sum(weight * np.sqrt(0.0253 / grid)) / np.sum(weight))
        row = g * (g + 1) // 2
        up = sum(h1[3][row_start_upper(g, groups):row_start_upper(g, groups) + groups - 1 - g])
        absorption = h1[0][g] - sum(h1[2][row:row + g + 1]) - up
        if not abs(absorption / expected - 1.0) < 0.05:
            raise ValueError(f"H1: thermal group {g} absorption {absorption} b, not {expected} b")
    at_kt = int(np.searchsorted(bounds, kt, side="right")) - 1
    if not 14.0 <= h1[0][at_kt] <= 24.0:
        raise ValueError(f"H1: thermal transport {h1[0][at_kt]} b at kT outside [14, 24] b")
    for name, g in (("C12", groups // 2), ("O16", groups // 2), ("Pb208", groups // 2)):
        tr, fw, lower, _ = records[name]
        row_start = g * (g + 1) // 2
        out = sum(lower[row_start:row_start + g + 1])
        if not abs(out / tr[g] - 1.0) < 0.03:
            raise ValueError(f"{name}: group {g} scatters {out} b of {tr[g]} b transport")
    payload = encode_group_set(bounds.tolist(), ((n, *v) for n, v in records.items()))
    section.line(f"groups.bin: {len(records)} records ({len(results)} evaluated)")
    return {"groups.bin": payload}
