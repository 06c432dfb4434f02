"""Pointwise functions for the photon production tables.

A "rule function" is a pair of arrays (x, y) read with the module's one
interpolation rule: log-log between two points when both energies and both
values are positive, linear otherwise; an energy given twice is a step (left
value, then right value).  This module turns evaluated functions (ENDF
interpolation laws, products of yields and cross-sections) into rule functions
and thins groups of rule functions that share one energy grid.
"""
from __future__ import annotations

from typing import Callable, Sequence

import numpy as np

# Relative accuracy kept when an evaluated law is converted to the rule.
REFINE_TOLERANCE = 1e-3
# Values below this fraction of a function's peak count as zero.
ABSOLUTE_FLOOR = 1e-9
# A rule function sampled by bisection never gets more points than this.
MAX_REFINE_PASSES = 24


def _interval_values(x0, x1, y0, y1, xq, law):
    """Values at xq inside [x0, x1] for ENDF interpolation laws 1..5 (arrays)."""
    out = np.empty_like(xq, dtype=float)
    dx = x1 - x0
    with np.errstate(all="ignore"):
        t_lin = np.where(dx > 0, (xq - x0) / np.where(dx > 0, dx, 1.0), 0.0)
        pos_x = (x0 > 0) & (x1 > 0) & (xq > 0)
        pos_y = (y0 > 0) & (y1 > 0)
        lx = np.where(pos_x & (x1 != x0),
                      np.log(np.where(pos_x, xq, 1.0) / np.where(pos_x, x0, 1.0))
                      / np.where(pos_x & (x1 != x0), np.log(np.where(pos_x, x1, 2.0) / np.where(pos_x, x0, 1.0)), 1.0),
                      t_lin)
        ly = np.log(np.where(pos_y, y1, 1.0) / np.where(pos_y, y0, 1.0))
        linear = y0 + t_lin * (y1 - y0)
        out[:] = linear
        m = law == 1
        out[m] = y0[m]
        m = (law == 3) & pos_x
        out[m] = (y0 + lx * (y1 - y0))[m]
        m = (law == 4) & pos_y
        out[m] = (y0 * np.exp(t_lin * ly))[m]
        m = (law == 5) & pos_x & pos_y
        out[m] = (y0 * np.exp(lx * ly))[m]
    return out


def evaluate_tab(x, y, breakpoints, laws, xq, right: bool = True, simple: bool = False) -> np.ndarray:
    """Evaluates an ENDF TAB1 (breakpoints 1-based, laws 1..5) at xq.

    Outside [x[0], x[-1]] the value is 0.  At a repeated energy `right`
    chooses the value above the step.  At the first point the left limit is 0
    and at the last point the right limit is 0 (the function ends there).
    """
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    xq = np.atleast_1d(np.asarray(xq, dtype=float))
    n = len(x)
    out = np.zeros(len(xq))
    if n == 0:
        return out
    if n == 1:
        out[xq == x[0]] = y[0]
        return out
    inside = ((xq >= x[0]) & (xq < x[-1])) if right else ((xq > x[0]) & (xq <= x[-1]))
    if simple:  # one linear law, strictly ascending energies
        out[inside] = np.interp(xq[inside], x, y)
        return out
    if right:
        idx = np.searchsorted(x, xq, side="right") - 1
    else:
        idx = np.searchsorted(x, xq, side="left") - 1
    idx = np.clip(idx, 0, n - 2)
    bp = np.asarray(breakpoints, dtype=int)
    lw = np.asarray(laws, dtype=int)
    region = np.clip(np.searchsorted(bp, idx + 2, side="left"), 0, len(lw) - 1)
    law = lw[region]
    vals = _interval_values(x[idx], x[idx + 1], y[idx], y[idx + 1], xq, law)
    out[inside] = vals[inside]
    return out


def evaluate_rule(x, y, xq, right: bool = True) -> np.ndarray:
    """Evaluates a rule function at xq (0 outside; see evaluate_tab for ends)."""
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    xq = np.atleast_1d(np.asarray(xq, dtype=float))
    n = len(x)
    out = np.zeros(len(xq))
    if n < 2:
        return out
    if right:
        idx = np.searchsorted(x, xq, side="right") - 1
        inside = (xq >= x[0]) & (xq < x[-1])
    else:
        idx = np.searchsorted(x, xq, side="left") - 1
        inside = (xq > x[0]) & (xq <= x[-1])
    idx = np.clip(idx, 0, n - 2)
    vals = rule_between(x[idx], x[idx + 1], y[idx], y[idx + 1], xq)
    out[inside] = vals[inside]
    return out


def rule_between(x0, x1, y0, y1, xq):
    """The interpolation rule inside intervals (arrays broadcast together)."""
    with np.errstate(all="ignore"):
        dx = x1 - x0
        t = np.where(dx > 0, (xq - x0) / np.where(dx > 0, dx, 1.0), 1.0)
        linear = y0 + t * (y1 - y0)
        loglog = (x0 > 0) & (x1 > 0) & (y0 > 0) & (y1 > 0) & (dx > 0)
        safe = lambda a: np.where(loglog, a, 1.0)  # noqa: E731
        tl = np.log(safe(xq) / safe(x0)) / np.where(loglog, np.log(safe(x1) / safe(x0)), 1.0)
        logv = safe(y0) * np.exp(tl * np.log(safe(y1) / safe(y0)))
        return np.where(loglog, logv, linear)


Truth = Callable[[np.ndarray, bool], np.ndarray]


def _close(a, b, rel):
    return np.abs(a - b) <= rel * np.maximum(np.abs(a), np.abs(b)) + 1e-300


def sample_to_rule(truth: Truth, knots: Sequence[float], lo: float, hi: float,
                   tolerance: float = REFINE_TOLERANCE) -> tuple[np.ndarray, np.ndarray]:
    """Rule function reproducing `truth` on [lo, hi] within `tolerance`.

    knots: energies where truth may bend or jump (the tabulated points).  A
    jump (left limit differs from right limit) becomes a repeated energy.
    Intervals are bisected (geometric midpoint) until the rule matches truth.
    """
    k = np.unique(np.asarray(knots, dtype=float))
    k = k[(k >= lo) & (k <= hi)]
    k = np.unique(np.concatenate([[lo, hi], k]))
    raw_truth = truth
    peak = float(np.max(np.abs(np.concatenate([raw_truth(k, True), raw_truth(k, False)]))))
    floor = ABSOLUTE_FLOOR * peak

    def truth(q, right):  # values negligible against the peak are zero
        v = raw_truth(q, right)
        return np.where(np.abs(v) < floor, 0.0, v)

    # only intervals that were just split are checked again
    x0, x1 = k[:-1], k[1:]
    added = []
    for _ in range(MAX_REFINE_PASSES):
        if len(x0) == 0:
            break
        y0, y1 = truth(x0, True), truth(x1, False)
        mid = np.where(x0 > 0, np.sqrt(np.maximum(x0, 1e-300) * x1), 0.5 * (x0 + x1))
        mid = np.where((mid <= x0) | (mid >= x1), 0.5 * (x0 + x1), mid)
        ok_width = (x1 - x0) > 1e-9 * np.abs(x1)
        exact = truth(mid, True)
        approx = rule_between(x0, x1, y0, y1, mid)
        scale = np.maximum(np.abs(exact), np.abs(approx))
        bad = ok_width & (np.abs(exact - approx) > tolerance * scale + floor + 1e-300)
        if not bad.any():
            break
        added.append(mid[bad])
        x0, x1 = np.concatenate([x0[bad], mid[bad]]), np.concatenate([mid[bad], x1[bad]])
    if added:
        k = np.unique(np.concatenate([k, *added]))
    left = truth(k, False)
    right = truth(k, True)
    left[0] = right[0]
    right[-1] = left[-1]
    jump = ~_close(left, right, 1e-9)
    jump[0] = jump[-1] = False
    xs = np.repeat(k, np.where(jump, 2, 1))
    ys = np.empty(len(xs))
    pos = np.cumsum(np.where(jump, 2, 1)) - 1  # index of the right value of each knot
    ys[pos] = right
    ys[pos[jump] - 1] = left[jump]
    return xs, np.maximum(ys, 0.0)


def union_samples(functions: Sequence[tuple[np.ndarray, np.ndarray]]) -> tuple[np.ndarray, np.ndarray]:
    """Evaluates rule functions on the union of their grids.

    Returns (grid, matrix) with one row per function; a step of any function
    becomes a repeated energy of the grid.  Each function is 0 outside its own
    grid, so a function that starts or ends inside the union with a non-zero
    value gets a step there.
    """
    knots = np.unique(np.concatenate([f[0] for f in functions]))
    left = np.array([evaluate_rule(x, y, knots, right=False) for x, y in functions])
    right = np.array([evaluate_rule(x, y, knots, right=True) for x, y in functions])
    left[:, 0] = right[:, 0]
    right[:, -1] = left[:, -1]
    jump = ~np.all(_close(left, right, 1e-9), axis=0)
    jump[0] = jump[-1] = False
    counts = np.where(jump, 2, 1)
    grid = np.repeat(knots, counts)
    mat = np.empty((len(functions), len(grid)))
    pos = np.cumsum(counts) - 1
    mat[:, pos] = right
    mat[:, pos[jump] - 1] = left[:, jump]
    return grid, np.maximum(mat, 0.0)


def thin_jointly(grid: np.ndarray, mat: np.ndarray, rel: float, abs_floor: np.ndarray,
                 linear: bool = False, max_ratio: float | None = None,
                 kept=()) -> np.ndarray:
    """Indices of grid points to keep so that every row is reproduced.

    A dropped point k between kept points a and b must satisfy, for every row,
    |rule(a, b)(x_k) - y_k| <= rel * y_k + abs_floor[row].  The first and last
    points and both points of every repeated energy are always kept.  linear:
    judge by linear interpolation instead of the rule (values used at the grid
    points only, as spectra sharing one grid are).  max_ratio: no kept
    interval with a positive start spans more than this factor.  kept:
    indices kept whatever the rows.
    """
    n = len(grid)
    if n <= 2:
        return np.arange(n)
    fixed = np.zeros(n, dtype=bool)
    fixed[0] = fixed[-1] = True
    rep = np.nonzero(grid[1:] == grid[:-1])[0]
    fixed[rep] = True
    fixed[rep + 1] = True
    fixed[np.asarray(kept, dtype=np.int64)] = True
    floor = np.asarray(abs_floor, dtype=float)[:, None]
    positive = mat > 0
    with np.errstate(divide="ignore"):
        lx = np.log(np.where(grid > 0, grid, 1.0))
        ly = np.log(np.where(positive, mat, 1.0))

    def fits(a: int, b: int) -> bool:
        if b - a < 2:
            return True
        if max_ratio is not None and grid[a] > 0 and grid[b] > max_ratio * grid[a]:
            return False
        inner = slice(a + 1, b)
        exact = mat[:, inner]
        allowed = rel * exact + floor
        y0, y1 = mat[:, a:a + 1], mat[:, b:b + 1]
        t = (grid[inner] - grid[a]) / (grid[b] - grid[a])
        approx = y0 + t[None, :] * (y1 - y0)
        if grid[a] > 0 and not linear:
            logrows = positive[:, a] & positive[:, b]
            if logrows.any():
                tl = (lx[inner] - lx[a]) / (lx[b] - lx[a])
                la, lb = ly[logrows, a:a + 1], ly[logrows, b:b + 1]
                approx[logrows] = np.exp(la + tl[None, :] * (lb - la))
        return bool(np.all(np.abs(approx - exact) <= allowed))

    keep = [0]
    anchors = np.nonzero(fixed)[0]
    for s in range(len(anchors) - 1):
        start, stop = anchors[s], anchors[s + 1]
        a = start
        while a < stop:
            # furthest b reachable from a: grow, then bisect
            step = 2
            good = a + 1
            while a + step <= stop and fits(a, a + step):
                good = a + step
                step *= 2
            bad = min(a + step, stop + 1)
            while bad - good > 1:
                mid = (good + bad) // 2
                if fits(a, mid):
                    good = mid
                else:
                    bad = mid
            if good >= stop:
                break
            keep.append(good)
            a = good
        keep.append(stop)
    return np.unique(np.asarray(keep))
