"""Thinning of tabulated functions under the module's interpolation rule.

The rule (the one the module uses on every table): between two grid points
interpolate log-log when both energies and both values are > 0, otherwise
linearly; at a repeated energy (a step) the second point of the pair holds
the value just above the step.

`thin_grid` keeps a subset of the points such that interpolating the kept
points with that rule reproduces every original point of every array to
within rel_tol * |value| + abs_floor.
"""
from __future__ import annotations

import numpy as np


def interpolate_rule(x0, x1, y0, y1, x):
    """The module's rule between (x0, y0) and (x1, y1), vectorised over x.

    y0 and y1 may be arrays of shape (k,) for k functions; x has shape (m,);
    the result then has shape (k, m)."""
    x = np.asarray(x, dtype=float)
    y0 = np.atleast_1d(np.asarray(y0, dtype=float))[:, None]
    y1 = np.atleast_1d(np.asarray(y1, dtype=float))[:, None]
    t_lin = (x - x0) / (x1 - x0)
    linear = y0 + t_lin * (y1 - y0)
    if x0 > 0 and x1 > 0:
        positive = (y0 > 0) & (y1 > 0)
        with np.errstate(divide="ignore", invalid="ignore"):
            t_log = (np.log(x) - np.log(x0)) / (np.log(x1) - np.log(x0))
            loglog = np.exp(np.log(np.where(positive, y0, 1.0))
                            + t_log * (np.log(np.where(positive, y1, 1.0))
                                       - np.log(np.where(positive, y0, 1.0))))
        return np.where(positive, loglog, linear)
    return linear


def interpolate_table(energies, values, x):
    """Evaluates a whole table at points x inside its grid (vectorised)."""
    energies = np.asarray(energies, dtype=float)
    values = np.asarray(values, dtype=float)
    x = np.asarray(x, dtype=float)
    n = len(energies)
    left = np.clip(np.searchsorted(energies, x, side="right") - 1, 0, n - 2)
    out = np.empty(len(x))
    for l in np.unique(left):
        sel = left == l
        x0, x1 = energies[l], energies[l + 1]
        if x1 == x0:
            out[sel] = values[l + 1]
        else:
            out[sel] = interpolate_rule(x0, x1, values[l], values[l + 1], x[sel])[0]
    return out


def _segment_ok(x, ys, k, j, rel_tol, abs_floor) -> bool:
    if j <= k + 1:
        return True
    inner = slice(k + 1, j)
    approx = interpolate_rule(x[k], x[j], ys[:, k], ys[:, j], x[inner])
    exact = ys[:, inner]
    return bool(np.all(np.abs(approx - exact) <= rel_tol * np.abs(exact) + abs_floor))


def _thin_segment(x, ys, start, end, rel_tol, abs_floor) -> list[int]:
    """Kept indices of start..end (strictly increasing energies), both ends kept."""
    kept = [start]
    k = start
    while k < end:
        # Grow the step geometrically while it works, then bisect between
        # the last step that worked and the first that did not.
        good, step = k + 1, 1
        while True:
            trial = min(k + 2 * step, end)
            if not _segment_ok(x, ys, k, trial, rel_tol, abs_floor):
                bad = trial
                break
            good = trial
            if trial == end:
                bad = None
                break
            step *= 2
        if bad is not None:
            while bad - good > 1:
                mid = (good + bad) // 2
                if _segment_ok(x, ys, k, mid, rel_tol, abs_floor):
                    good = mid
                else:
                    bad = mid
        kept.append(good)
        k = good
    return kept


def merge_plain_repeats(energies, values_list):
    """Drops the second of two equal energies whose values are all equal too:
    such a pair is no step, only a repeated grid point."""
    x = np.asarray(energies, dtype=float)
    ys = [np.asarray(v, dtype=float) for v in values_list]
    repeat = np.zeros(len(x), dtype=bool)
    repeat[1:] = x[1:] == x[:-1]
    for y in ys:
        repeat[1:] &= y[1:] == y[:-1]
    return x[~repeat], [y[~repeat] for y in ys]


def remove_triple_energies(energies, values_list):
    """Drops the middle points of runs of three or more equal energies,
    keeping the value below (first) and the value above (last) the step."""
    x = np.asarray(energies, dtype=float)
    keep = np.ones(len(x), dtype=bool)
    keep[1:-1] = ~((x[1:-1] == x[:-2]) & (x[1:-1] == x[2:]))
    return x[keep], [np.asarray(v, dtype=float)[keep] for v in values_list]


def thin_grid(energies, values_list, rel_tol: float, abs_floor: float = 0.0) -> np.ndarray:
    """Indices of the points to keep.

    energies: non-decreasing grid (pairs of equal energies are steps and are
    both kept; no energy may appear three times, see remove_triple_energies).
    values_list: one or more arrays on that grid; each is reproduced at every
    original point to within rel_tol * |value| + abs_floor.
    The first and last points are always kept."""
    x = np.asarray(energies, dtype=float)
    ys = np.vstack([np.asarray(v, dtype=float) for v in values_list])
    n = len(x)
    if n <= 2:
        return np.arange(n)
    if np.any(np.diff(x) < 0):
        raise ValueError("energies decrease")
    steps = np.nonzero(x[1:] == x[:-1])[0]  # x[i] == x[i+1]
    bounds = [0]
    for i in steps:
        bounds.extend([int(i), int(i) + 1])
    bounds.append(n - 1)
    kept: list[int] = []
    for start, end in zip(bounds[0::2], bounds[1::2]):
        if end < start:
            continue
        kept.extend(_thin_segment(x, ys, start, end, rel_tol, abs_floor) if end > start else [start])
    return np.array(sorted(set(kept)), dtype=np.int64)
