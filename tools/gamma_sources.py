"""Photon productions as read from one evaluation, before a nuclide's merge.

Both readers (ENDF-6 with its PENDF, and HDF5) produce the same pieces:
discrete lines as rule functions of incident energy, continuum reactions with
their spectra, and notes on everything they had to leave out.
"""
from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from gamma_grid import evaluate_rule, evaluate_tab, sample_to_rule

# Photon lines below this energy have no dose coefficient (the photon dose
# tables start at 10 keV), so they never contribute; left out.
MIN_LINE_EV = 1.0e4


@dataclass
class Line:
    energy_ev: float
    x: np.ndarray          # incident energies, eV (rule function)
    y: np.ndarray          # production cross-section, barns
    origin: str


@dataclass
class Continuum:
    grid: np.ndarray
    xs: np.ndarray
    spectra: list          # [(incident_ev, energies, densities)]
    origin: str


@dataclass
class Productions:
    lines: list = field(default_factory=list)
    continua: list = field(default_factory=list)
    omissions: list = field(default_factory=list)   # reaction left out, and why
    notes: list = field(default_factory=list)       # choices worth reporting
    primary_lines: int = 0
    low_lines_dropped: int = 0
    spectrum_norm_worst: float = 0.0

    def add_line(self, energy_ev: float, x, y, origin: str) -> None:
        if energy_ev < MIN_LINE_EV:
            self.low_lines_dropped += 1
            return
        if len(x) >= 2 and np.any(y > 0):
            self.lines.append(Line(float(energy_ev), x, y, origin))


class Tab:
    """A tabulated function with ENDF interpolation laws."""

    def __init__(self, x, y, breakpoints=None, laws=None):
        self.x = np.asarray(x, dtype=float)
        self.y = np.asarray(y, dtype=float)
        self.breakpoints = np.asarray([len(self.x)] if breakpoints is None else breakpoints, dtype=int)
        self.laws = np.asarray([2] if laws is None else laws, dtype=int)
        self.simple = bool(np.all(self.laws == 2) and np.all(np.diff(self.x) > 0))

    @classmethod
    def of(cls, t) -> "Tab":
        return cls(t.x, t.y, t.breakpoints, t.interpolation)

    @classmethod
    def constant(cls, lo: float, hi: float, value: float) -> "Tab":
        return cls([lo, hi], [value, value])

    def __call__(self, q, right: bool = True):
        return evaluate_tab(self.x, self.y, self.breakpoints, self.laws, q, right, self.simple)


class RuleTab(Tab):
    """A rule function used as a factor (evaluated with the rule itself)."""

    def __call__(self, q, right: bool = True):
        return evaluate_rule(self.x, self.y, q, right)


def product_rule(factors: list, extra_knots=()) -> tuple[np.ndarray, np.ndarray]:
    """Rule function of the product of Tabs over their common domain."""
    lo = max(float(f.x[0]) for f in factors)
    hi = min(float(f.x[-1]) for f in factors)
    if not hi > lo:
        return np.zeros(0), np.zeros(0)
    knots = np.concatenate([f.x for f in factors] + [np.asarray(extra_knots, dtype=float)])

    def truth(q, right):
        out = np.ones(len(np.atleast_1d(q)))
        for f in factors:
            v = f(q, right)
            # the product ends where the first factor ends; inside the common
            # domain each factor's own end limits do not apply
            if right:
                v = np.where(np.asarray(q) == f.x[-1], f(q, False), v)
            else:
                v = np.where(np.asarray(q) == f.x[0], f(q, True), v)
            out *= v
        return out

    return sample_to_rule(truth, knots, lo, hi)


def spectrum_points(e, p, breakpoints=None, laws=None) -> tuple[np.ndarray, np.ndarray]:
    """Photon spectrum as rule points: histogram intervals become steps."""
    e = np.asarray(e, dtype=float)
    p = np.asarray(p, dtype=float)
    n = len(e)
    bps = np.asarray([n] if breakpoints is None else breakpoints, dtype=int)
    lws = np.asarray([2] if laws is None else laws, dtype=int)
    xs: list[float] = []
    ys: list[float] = []
    for i in range(n - 1):
        law = lws[min(np.searchsorted(bps, i + 2, side="left"), len(lws) - 1)]
        if not xs or xs[-1] != e[i] or ys[-1] != p[i]:
            xs.append(e[i])
            ys.append(p[i])
        if law == 1:
            if e[i + 1] > e[i]:
                xs.append(e[i + 1])
                ys.append(p[i])
        else:
            xs.append(e[i + 1])
            ys.append(p[i + 1])
    x = np.asarray(xs)
    y = np.maximum(np.asarray(ys), 0.0)
    # no energy three times in a row: keep the first and the last of a run
    keep = np.ones(len(x), dtype=bool)
    for i in range(1, len(x) - 1):
        if x[i - 1] == x[i] == x[i + 1]:
            keep[i] = False
    x, y = x[keep], y[keep]
    # collapse zero-width, equal-value duplicates
    keep = np.ones(len(x), dtype=bool)
    keep[1:] = ~((x[1:] == x[:-1]) & (y[1:] == y[:-1]))
    return x[keep], y[keep]


def spectrum_integral(x, y) -> float:
    return float(np.sum(np.diff(x) * 0.5 * (y[1:] + y[:-1])))


def normalised_spectrum(prod: Productions, incident: float, x, y):
    """The spectrum scaled to unit integral, or None when it has no area."""
    area = spectrum_integral(x, y)
    if not area > 0 or len(x) < 2:
        return None
    prod.spectrum_norm_worst = max(prod.spectrum_norm_worst, abs(area - 1.0))
    return (float(incident), np.asarray(x, dtype=float), np.asarray(y, dtype=float) / area)


def strictly_ascending(spectra):
    out = []
    for s in spectra:
        if out and not s[0] > out[-1][0]:
            continue
        out.append(s)
    return out


def widen_single(spectra, grid):
    """One spectrum for all energies: repeat it at the two ends of the grid."""
    if len(spectra) != 1 or len(grid) < 2:
        return spectra
    _, e, p = spectra[0]
    lo, hi = float(grid[0]), float(grid[-1])
    if not hi > lo:
        return spectra
    return [(lo, e, p), (hi, e, p)]


def tabular_photons(prod: Productions, origin: str, factors: list, incident: np.ndarray,
                    breakpoints, laws, tables: list) -> None:
    """Photons of a tabulated outgoing-energy distribution with discrete lines.

    tables: per incident energy (energies, values, discrete_count, law), the
    first discrete_count entries being lines (value = probability, a negative
    energy marks a primary photon) and the rest a density (law 1 histogram,
    2 linear).  factors: yield and reaction cross-section (Tabs).
    """
    line_energies: list[float] = []
    fractions: list[dict[int, float]] = []
    cont_frac = np.zeros(len(incident))
    spectra = []
    for i, (ep, b0, nd, law) in enumerate(tables):
        for k in range(nd):
            energy = abs(float(ep[k]))
            if ep[k] < 0:
                prod.primary_lines += 1
            idx = next((j for j in range(len(line_energies) - 1, -1, -1)
                        if abs(line_energies[j] - energy) <= 1e-6 * max(line_energies[j], energy)), None)
            if idx is None:
                line_energies.append(energy)
                fractions.append({})
                idx = len(line_energies) - 1
            fractions[idx][i] = fractions[idx].get(i, 0.0) + float(b0[k])
        ce, cb = ep[nd:], b0[nd:]
        if len(ce) >= 2:
            x, y = spectrum_points(ce, cb, None, [law])
            area = spectrum_integral(x, y)
            if area > 0:
                cont_frac[i] = area
                spectra.append((float(incident[i]), x, y / area))
    for energy, frac in zip(line_energies, fractions):
        f = Tab(incident, [frac.get(i, 0.0) for i in range(len(incident))], breakpoints, laws)
        x, y = product_rule(factors + [f])
        prod.add_line(energy, x, y, origin)
    if np.any(cont_frac > 0):
        spectra = widen_single(strictly_ascending(spectra), incident)
        if len(spectra) < 2:
            prod.omissions.append(f"{origin}: continuum with fewer than two spectra")
            return
        x, y = product_rule(factors + [Tab(incident, cont_frac, breakpoints, laws)])
        if len(x) >= 2 and np.any(y > 0):
            prod.continua.append(Continuum(x, y, spectra, origin + " continuum"))
