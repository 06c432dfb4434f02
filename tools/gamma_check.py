"""Photon-energy production of a stored record against its evaluation.

At each CHECK_ENERGIES neutron energy: the record's production as the module
reads it (lines on their grid with the interpolation rule; each continuum
reaction's cross-section times the mean energy of the module's mixture of the
bracketing spectra, binned as the module bins it) against the evaluation's
(every line as read, each continuum reaction's cross-section times the mean
energy of its evaluated spectra, interpolated linearly in neutron energy).
Lines and continua are summed in MeV·b; every line carrying at least
LINE_SHARE of the evaluation's total is compared on its own.
"""
from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from gamma_grid import evaluate_rule
from gamma_spectra import binned, is_placeholder, linear_mean, linear_points, module_mix

CHECK_ENERGIES = (0.0253, 1.0e3, 2.0e6, 1.41e7)
TOTAL_TOLERANCE = 0.03
LINE_SHARE = 0.05
LINE_TOLERANCE = 0.05


@dataclass
class CheckResult:
    # (neutron energy, evaluation MeV·b, record MeV·b)
    totals: list = field(default_factory=list)
    # (neutron energy, photon energy, evaluation MeV·b, record MeV·b)
    lines: list = field(default_factory=list)
    failures: list = field(default_factory=list)

    def worst_total(self) -> float:
        devs = [abs(t / e - 1) for _, e, t in self.totals if e > 0]
        return max(devs, default=0.0)


def _at(x, y, e: float) -> float:
    """A rule function at e, its last point included."""
    x = np.asarray(x, dtype=float)
    if len(x) < 2 or e < x[0] or e > x[-1]:
        return 0.0
    if e == x[-1]:
        return float(y[-1])
    return float(evaluate_rule(x, y, [e], right=True)[0])


def _bracket(spectra: list, e: float):
    if e <= spectra[0][0]:
        return spectra[0], spectra[0], 0.0
    if e >= spectra[-1][0]:
        return spectra[-1], spectra[-1], 0.0
    k = int(np.searchsorted([s[0] for s in spectra], e, side="right")) - 1
    lo, hi = spectra[k], spectra[k + 1]
    return lo, hi, (e - lo[0]) / (hi[0] - lo[0])


def _evaluated_mean(spectra: list, e: float) -> float:
    usable = [(inc, *linear_points(se, sp)) for inc, se, sp in spectra if not is_placeholder(se)]
    if not usable:
        return 0.0
    lo, hi, t = _bracket(usable, e)
    return (1 - t) * linear_mean(lo[1], lo[2]) + t * linear_mean(hi[1], hi[2])


def _module_energy(spectra: list, e: float) -> float:
    """Photon energy per reaction (eV) the module emits at neutron energy e."""
    lo, hi, t = _bracket([(inc, np.asarray(se), np.asarray(sp)) for inc, se, sp in spectra], e)
    if lo is hi:
        grid, p = lo[1], lo[2]
    else:
        grid, p = module_mix(lo, hi, t)
    area, mean = binned(grid, p)
    return area * mean


def evaluation_production(prod, e: float) -> tuple[float, dict[float, float]]:
    """(total eV·b, {photon energy: eV·b of the lines at that energy})."""
    lines: dict[float, float] = {}
    for ln in prod.lines:
        v = _at(ln.x, ln.y, e) * ln.energy_ev
        if v > 0:
            key = next((k for k in lines if abs(k - ln.energy_ev) <= 1e-6 * k), ln.energy_ev)
            lines[key] = lines.get(key, 0.0) + v
    total = sum(lines.values())
    for c in prod.continua:
        xs = _at(c.grid, c.xs, e)
        if xs > 0:
            total += xs * _evaluated_mean(c.spectra, e)
    return total, lines


def record_production(record: dict, e: float) -> tuple[float, dict[float, float]]:
    lines = {}
    for energy, xs in record["lines"]:
        v = _at(record["line_grid"], xs, e) * energy
        if v > 0:
            lines[energy] = v
    total = sum(lines.values())
    for c in record["continuum"]:
        xs = _at(c["grid"], c["xs"], e)
        if xs > 0 and c["spectra"]:
            total += xs * _module_energy(c["spectra"], e)
    return total, lines


def check(prod, record: dict) -> CheckResult:
    out = CheckResult()
    for e in CHECK_ENERGIES:
        ev_total, ev_lines = evaluation_production(prod, e)
        tab_total, tab_lines = record_production(record, e)
        out.totals.append((e, ev_total / 1e6, tab_total / 1e6))
        if ev_total <= 0:
            if tab_total > 0:
                out.failures.append(f"{e:g} eV: {tab_total / 1e6:.4g} MeV·b where the evaluation has none")
            continue
        if abs(tab_total / ev_total - 1) > TOTAL_TOLERANCE:
            out.failures.append(f"{e:g} eV: total {tab_total / 1e6:.4g} MeV·b, evaluation "
                                f"{ev_total / 1e6:.4g} ({tab_total / ev_total - 1:+.1%})")
        for eg, v in ev_lines.items():
            if v < LINE_SHARE * ev_total:
                continue
            stored = sum(w for k, w in tab_lines.items() if abs(k - eg) <= 1e-6 * eg)
            out.lines.append((e, eg, v / 1e6, stored / 1e6))
            if abs(stored / v - 1) > LINE_TOLERANCE:
                out.failures.append(f"{e:g} eV: line {eg / 1e6:.5g} MeV {stored / 1e6:.4g} MeV·b, "
                                    f"evaluation {v / 1e6:.4g} ({stored / v - 1:+.1%})")
    return out
