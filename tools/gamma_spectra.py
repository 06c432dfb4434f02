"""The spectra of one continuum reaction, put on one photon-energy grid.

The module mixes the two spectra that bracket the neutron energy point by
point on the grid of the one with more points, and bins the mixture: each
interval is a bin at its mid-energy holding the trapezoid area.  On one shared
grid the mixture of two unit spectra is then a unit spectrum whatever the
mixing weight.  This module builds that grid and the spectra on it:

1. Placeholder spectra (all photons below PLACEHOLDER_EV, as evaluations give
   where a reaction makes no photons) are dropped.
2. Each spectrum is read as a linear density through its points (a step
   becomes two points STEP_SPLIT apart) with unit integral.
3. The grid is the union of the spectra's points, thinned jointly so that
   every spectrum stays within GRID_TOLERANCE pointwise (linear
   interpolation) and no interval spans more than a factor MAX_RATIO, which
   bounds the error of the module's mid-energy bins; tighter grids, and at
   last the whole union, where a spectrum cannot take step 4.
4. Each spectrum, sampled on the grid, is multiplied by a linear factor
   α + βE that gives it exactly unit integral and the evaluation's mean
   energy as the module's bins count it.
"""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from gamma_grid import evaluate_rule, thin_jointly

PLACEHOLDER_EV = 1.0
STEP_SPLIT = 1e-6
GRID_TOLERANCE = 0.4
MAX_RATIO = 2.0
# Densities below this fraction of a spectrum's peak may deviate absolutely.
DENSITY_FLOOR = 1e-3
# Loosened grid tolerances tried while a reaction's spectra exceed their budget
# (doubles), and tighter ones where a spectrum cannot take the moment correction.
LOOSER = (0.8, 1.6)
BUDGET = 15000
TIGHTER = (0.1, 0.02)
# Moments to keep, and the mixed integral the module may see.
MOMENT_TOLERANCE = 0.005
MIX_BOUNDS = (0.98, 1.02)


@dataclass
class SharedStats:
    placeholders: int = 0
    spectra: int = 0
    worst_tilt: float = 0.0
    loosened: int = 0
    untilted: int = 0


def is_placeholder(energies) -> bool:
    return bool(np.max(energies) <= PLACEHOLDER_EV)


def linear_points(e, p) -> tuple[np.ndarray, np.ndarray]:
    """Strictly ascending points with unit linear integral (steps split)."""
    e = np.asarray(e, dtype=float).copy()
    p = np.asarray(p, dtype=float)
    for i in range(1, len(e)):
        if e[i] <= e[i - 1]:
            e[i] = e[i - 1] * (1 + STEP_SPLIT) if e[i - 1] > 0 else STEP_SPLIT
    area = float(np.sum(np.diff(e) * 0.5 * (p[1:] + p[:-1])))
    return e, p / area


def linear_mean(e, p) -> float:
    """Mean energy of the linear density through (e, p)."""
    a, b, pa, pb = e[:-1], e[1:], p[:-1], p[1:]
    area = np.sum((b - a) * 0.5 * (pa + pb))
    first = np.sum((b - a) * (pa * (2 * a + b) + pb * (a + 2 * b)) / 6)
    return float(first / area)


def binned(e, p) -> tuple[float, float]:
    """(integral, mean energy) as the module's bins count them."""
    area = np.diff(e) * 0.5 * (p[1:] + p[:-1])
    total = float(area.sum())
    return total, float(np.sum(area * 0.5 * (e[1:] + e[:-1])) / total) if total > 0 else 0.0


def _sample(e, p, grid) -> np.ndarray:
    return np.interp(grid, e, p, left=0.0, right=0.0)


def _tilted(grid, q, mean):
    """q·(α + βE) with unit binned integral and the given binned mean, or None."""
    def moments(v):
        area = np.diff(grid) * 0.5 * (v[1:] + v[:-1])
        return area.sum(), np.sum(area * 0.5 * (grid[1:] + grid[:-1]))
    a0, a1 = moments(q)
    b0, b1 = moments(q * grid)
    det = a0 * b1 - a1 * b0
    if not abs(det) > 1e-9 * abs(a0 * b1):
        return None  # a spectrum on one node: integral and mean cannot both be set
    alpha = (b1 - mean * b0) / det
    beta = (mean * a0 - a1) / det
    factor = alpha + beta * grid
    support = q > 0
    if not np.any(support) or np.any(factor[support] <= 0):
        return None
    return q * factor, float(np.max(np.abs(factor[support] - 1.0)))


def _dedupe(grid):
    grid = np.unique(grid)
    keep = np.ones(len(grid), dtype=bool)
    keep[1:] = np.diff(grid) > 1e-12 * grid[1:]
    return grid[keep]


def _ratio_points(grid) -> np.ndarray:
    """Points added so that no interval spans more than MAX_RATIO."""
    extra = []
    for a, b in zip(grid[:-1], grid[1:]):
        if a > 0 and b / a > MAX_RATIO:
            n = int(np.ceil(np.log(b / a) / np.log(MAX_RATIO)))
            extra.append(a * (b / a) ** (np.arange(1, n) / n))
        elif a == 0 and b > 0:
            # from zero: halve down to 1/64 of the first positive point
            extra.append(b / 2.0 ** np.arange(1, 7))
    return _dedupe(np.concatenate([grid, *extra])) if extra else grid


def share_grid(spectra: list, stats: SharedStats) -> list:
    """[(incident, energies, densities)] on one grid, placeholders dropped."""
    kept = []
    for incident, e, p in spectra:
        if is_placeholder(e):
            stats.placeholders += 1
            continue
        kept.append((incident, *linear_points(e, p)))
    if not kept:
        return []
    targets = [linear_mean(e, p) for _, e, p in kept]
    full = _ratio_points(_dedupe(np.concatenate([e for _, e, _ in kept])))
    rows = np.array([_sample(e, p, full) for _, e, p in kept])
    floors = DENSITY_FLOOR * rows.max(axis=1)
    for level, tol in enumerate((GRID_TOLERANCE, *LOOSER)):
        keep = thin_jointly(full, rows, tol, floors, linear=True, max_ratio=MAX_RATIO)
        if len(keep) * (len(kept) + 1) <= BUDGET:
            break
    if level:
        stats.loosened += 1
    tilted = [_tilted(full[keep], row, mean) for row, mean in zip(rows[:, keep], targets)]
    # a spectrum the thinned grid cannot carry: tighter grids, then the whole union
    for tighter in (*TIGHTER, None):
        if all(t is not None for t in tilted):
            break
        keep = (np.arange(len(full)) if tighter is None
                else thin_jointly(full, rows, tighter, floors, linear=True, max_ratio=MAX_RATIO))
        tilted = [_tilted(full[keep], row, mean) for row, mean in zip(rows[:, keep], targets)]
    grid = full[keep]
    out = []
    for (incident, _, _), row, t in zip(kept, rows[:, keep], tilted):
        if t is None:
            stats.untilted += 1
            q = row / binned(grid, row)[0]
        else:
            q, tilt = t
            stats.worst_tilt = max(stats.worst_tilt, tilt)
        out.append((incident, grid, q))
    stats.spectra += len(out)
    return out


def module_mix(lo, hi, t: float) -> tuple[np.ndarray, np.ndarray]:
    """The module's mixture of two spectra at weight t: both read with the
    interpolation rule on the grid of the one with more points."""
    (_, e_lo, p_lo), (_, e_hi, p_hi) = lo, hi
    grid = e_hi if len(e_hi) > len(e_lo) else e_lo

    def at(e, p):
        v = evaluate_rule(e, p, grid, right=True)
        v[grid == e[-1]] = p[-1]
        return v
    return grid, at(e_lo, p_lo) + t * (at(e_hi, p_hi) - at(e_lo, p_lo))


def worst_midway_integral(spectra: list) -> float:
    """The mixed integral farthest from 1, taken midway between neighbours."""
    worst = 1.0
    for lo, hi in zip(spectra[:-1], spectra[1:]):
        grid, p = module_mix(lo, hi, 0.5)
        area = binned(grid, p)[0]
        if abs(area - 1) > abs(worst - 1):
            worst = area
    return worst
