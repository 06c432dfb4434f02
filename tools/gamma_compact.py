"""Shrinks a nuclide's photon production tables to a storable size.

Every function is first thinned to the accuracy the tables promise.  Where a
function still needs many points in a narrow energy band (resolved
resonances, fluctuating fast-neutron data), the band is replaced by lethargy
averages over bins of a fraction of a decade (AVERAGING_LEVELS, coarser only
when a nuclide's lines exceed their budget): a point-kernel estimate has no
use for the shape of single resonances, and keeping them would make the
tables hundreds of megabytes.  Thresholds (where a function starts from zero)
keep their exact points.  The result is thinned again.
"""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from gamma_grid import evaluate_rule, thin_jointly

RELATIVE_TOLERANCE = 0.005
# Deviations below this fraction of a function's peak are accepted.
FLOOR_OF_PEAK = 1e-9


@dataclass
class CompactStats:
    averaged_bins: int = 0
    averaged_span: tuple[float, float] | None = None
    level: int = 0

    def note(self, lo: float, hi: float, bins: int) -> None:
        self.averaged_bins += bins
        if self.averaged_span is None:
            self.averaged_span = (lo, hi)
        else:
            self.averaged_span = (min(lo, self.averaged_span[0]), max(hi, self.averaged_span[1]))


def _floors(mat: np.ndarray) -> np.ndarray:
    return FLOOR_OF_PEAK * np.max(np.abs(mat), axis=1)


def _pinned_indices(grid, pinned) -> np.ndarray:
    return np.nonzero(np.isin(grid, np.asarray(pinned, dtype=float)))[0]


def _thin(grid, mat, pinned=()):
    keep = thin_jointly(grid, mat, RELATIVE_TOLERANCE, _floors(mat), kept=_pinned_indices(grid, pinned))
    return grid[keep], mat[:, keep]


def with_points(grid, mat, energies):
    """The rows with the given energies added to their grid (values by the rule)."""
    new = [e for e in energies if grid[0] < e < grid[-1] and not np.any(grid == e)]
    if not new:
        return grid, mat
    values = np.array([evaluate_rule(grid, row, new, right=True) for row in mat])
    g = np.concatenate([grid, new])
    order = np.argsort(g, kind="stable")
    return g[order], np.concatenate([mat, values], axis=1)[:, order]


def _lethargy_average(grid, mat, lo, hi):
    """Mean over ln E of each row between lo and hi (rule-interpolated ends)."""
    inside = np.nonzero((grid > lo) & (grid < hi))[0]
    xs = np.concatenate([[lo], grid[inside], [hi]])
    rows = []
    for r in range(mat.shape[0]):
        y_lo = evaluate_rule(grid, mat[r], [lo], right=True)[0]
        y_hi = evaluate_rule(grid, mat[r], [hi], right=False)[0]
        rows.append(np.concatenate([[y_lo], mat[r, inside], [y_hi]]))
    ys = np.array(rows)
    u = np.log(xs)
    return np.sum(np.diff(u) * 0.5 * (ys[:, 1:] + ys[:, :-1]), axis=1) / (u[-1] - u[0])


def _onset_points(block: np.ndarray) -> np.ndarray:
    """Local indices where some row starts or stops (zero next to positive).

    Rows that stay below ONSET_SHARE of the block's largest value are
    ignored: their thresholds may be smeared over the bin."""
    peak = block.max(axis=1)
    block = block[peak >= ONSET_SHARE * peak.max()] if peak.max() > 0 else block
    zero = block <= 0
    change = zero[:, 1:] != zero[:, :-1]
    idx = np.nonzero(change.any(axis=0))[0]
    return np.unique(np.concatenate([idx, idx + 1]))


def _real_steps(g: np.ndarray, m: np.ndarray, i: int, j: int) -> np.ndarray:
    """Indices (both points) of the steps in g[i:j] that some row really takes:
    a jump of at least ONSET_SHARE of the bin's largest value."""
    peak = m[:, i:j].max() if j > i else 0.0
    out = []
    for k in range(max(i - 1, 0), min(j, len(g) - 1)):
        if g[k] == g[k + 1] and np.max(np.abs(m[:, k] - m[:, k + 1])) >= ONSET_SHARE * peak:
            out += [k, k + 1]
    return np.asarray(out, dtype=np.int64)


def _average_bins(grid, mat, g, m, bins_per_decade: int, max_points: int, stats: CompactStats,
                  pinned=()):
    """Replaces bins that need more than max_points by lethargy averages.

    Inside such a bin the points where some row starts or stops, and both
    points of a step, are kept as they are, and the stretches between them
    are averaged separately, so a threshold or a step never moves (unless it
    is below ONSET_SHARE of the bin's strongest row).
    """
    with np.errstate(divide="ignore"):
        bins = np.floor(np.log10(np.maximum(g, 1e-300)) * bins_per_decade).astype(np.int64)
    repeated = np.zeros(len(g), dtype=bool)
    same = g[1:] == g[:-1]
    repeated[1:] |= same
    repeated[:-1] |= same
    ids, counts = np.unique(bins[1:-1], return_counts=True)
    dense = set(ids[counts > max_points].tolist())
    dense -= {int(bins[0]), int(bins[-1])}
    dense -= set(bins[g <= 0].tolist())
    if not dense:
        return g, m
    out_x, out_y = [], []
    i = 0
    n = len(g)
    while i < n:
        b = int(bins[i])
        if b not in dense:
            out_x.append(g[i])
            out_y.append(m[:, i])
            i += 1
            continue
        j = i
        while j < n and bins[j] == b:
            j += 1
        lo = 10.0 ** (b / bins_per_decade)
        hi = 10.0 ** ((b + 1) / bins_per_decade)
        local = np.arange(max(i - 1, 0), min(j + 1, n))
        onset = local[_onset_points(m[:, local])]
        exact = np.union1d(np.union1d(onset, _real_steps(g, m, i, j)), _pinned_indices(g, pinned))
        exact = exact[(exact >= i) & (exact < j)]
        edges = [lo] + sorted({float(g[k]) for k in exact}) + [hi]
        for a, c in zip(edges[:-1], edges[1:]):
            if c > a and np.any((g[i:j] > a) & (g[i:j] < c)):
                out_x.append(float(np.sqrt(a * c)))
                out_y.append(_lethargy_average(grid, mat, a, c))
            for k in exact[g[exact] == c]:
                out_x.append(g[k])
                out_y.append(m[:, k])
        i = j
    stats.note(10.0 ** (min(dense) / bins_per_decade), 10.0 ** ((max(dense) + 1) / bins_per_decade), len(dense))
    order = np.argsort(np.asarray(out_x), kind="stable")
    x = np.asarray(out_x, dtype=float)[order]
    y = np.maximum(np.array(out_y).T[:, order], 0.0)
    return _thin(x, y, pinned)


# Thresholds of rows weaker than this share of a bin's strongest row may move.
ONSET_SHARE = 0.03
# Coarser and coarser averaging until a nuclide's lines fit their budget.
AVERAGING_LEVELS = [(20, 3), (10, 2), (5, 1), (2, 1)]


def compact(grid: np.ndarray, mat: np.ndarray, stats: CompactStats,
            budget: int | None = None, pinned=()) -> tuple[np.ndarray, np.ndarray]:
    """Thinned (and where needed averaged) grid and rows.

    budget: the most doubles (rows x points) wanted; coarser averaging levels
    are tried in turn while the result is larger.  pinned: energies whose
    values are kept exactly (added to the grid, never averaged away).
    """
    grid, mat = with_points(grid, mat, pinned)
    g, m = _thin(grid, mat, pinned)
    if len(g) <= 2:
        return g, m
    for level, (per_decade, max_points) in enumerate(AVERAGING_LEVELS):
        trial = CompactStats()
        ga, ma = _average_bins(grid, mat, g, m, per_decade, max_points, trial, pinned)
        if budget is None or ga.size * ma.shape[0] <= budget or level == len(AVERAGING_LEVELS) - 1:
            stats.averaged_bins += trial.averaged_bins
            if trial.averaged_span is not None:
                stats.note(*trial.averaged_span, 0)
            stats.level = max(stats.level, level)
            return ga, ma
    return g, m


# Spectra: a spectrum is dropped when the linear mix of its kept neighbours
# differs from it by less than this much probability (integral of |difference|).
SPECTRUM_MIX_TOLERANCE = 0.4


def _mix_error(lo, mid, hi) -> float:
    (ia, ea, pa), (im, em, pm), (ib, eb, pb) = lo, mid, hi
    x = np.unique(np.concatenate([ea, em, eb]))
    w = (im - ia) / (ib - ia)
    fa, fm, fb = (_spectrum_values(e, p, x) for e, p in ((ea, pa), (em, pm), (eb, pb)))
    diff = np.abs(fm - (fa + w * (fb - fa)))
    return float(np.sum(np.diff(x) * 0.5 * (diff[1:] + diff[:-1])))


def _spectrum_values(e, p, x):
    v = evaluate_rule(e, p, x, right=True)
    end = x == e[-1]
    v[end] = p[-1]
    return v


def thin_spectra(spectra: list, pinned=()) -> list:
    """Keeps the first and last spectra and those the others cannot stand in for,
    and the two that bracket each pinned neutron energy (so that the mixture
    there is the evaluation's)."""
    if len(spectra) <= 2:
        return spectra
    incident = np.array([s[0] for s in spectra])
    bracket = set()
    for e in pinned:
        k = int(np.searchsorted(incident, e, side="right")) - 1
        if 0 <= k < len(spectra) - 1:
            bracket.update((k, k + 1))
    keep = [0]
    a = 0
    for b in range(2, len(spectra)):
        if any(_mix_error(spectra[a], spectra[k], spectra[b]) > SPECTRUM_MIX_TOLERANCE
               for k in range(keep[-1] + 1, b)):
            keep.append(b - 1)
            a = b - 1
    keep.append(len(spectra) - 1)
    return [spectra[k] for k in sorted(set(keep) | bracket)]
