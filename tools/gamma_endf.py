"""Photon production from an ENDF-6 evaluation and its PENDF.

MF12 LO=1 multiplicities and MF6 LAW=1 photon yields are multiplied by the
reaction cross-section of the PENDF (MF3, pointwise).  MF12 LO=2 transition
probabilities become cascades: each level's decays are followed down to the
ground state, so a reaction counts every photon of its cascade.  MF13 gives
production cross-sections directly.  Continuum photons (photon energy 0 in
MF12/MF13) take their spectra from MF15 (LF=1 tabulated distributions).
"""
from __future__ import annotations

import io
from pathlib import Path

import numpy as np

import gamma_two_body
from endf.mf3 import parse_mf3
from endf.mf6 import parse_mf6
from endf.mf12 import parse_mf12
from endf.mf13 import parse_mf13
from endf.mf15 import parse_mf15

from gamma_sources import (Productions, RuleTab, Tab, normalised_spectrum, product_rule,
                           spectrum_points, strictly_ascending, tabular_photons, widen_single)
from gamma_sources import Continuum
from manifest import read_text

# Level series of MF12 LO=2 cascades: first MT of each series, last MT (inclusive).
LEVEL_SERIES = [(50, 90), (600, 648), (650, 698), (700, 748), (750, 798), (800, 848), (875, 890)]
PHOTON_FILES = (6, 12, 13)
LEVEL_MATCH = 5e-4


def split_sections(text: str) -> dict[tuple[int, int], str]:
    """ENDF text by (MF, MT), without the section end records."""
    sections: dict[tuple[int, int], list[str]] = {}
    for line in text.splitlines(keepends=True):
        if len(line) < 75:
            continue
        try:
            mf = int(line[70:72])
            mt = int(line[72:75])
        except ValueError:
            continue
        if mf == 0 or mt == 0:
            continue
        sections.setdefault((mf, mt), []).append(line)
    return {key: "".join(lines) for key, lines in sections.items()}


def has_photon_data(path: Path) -> bool:
    return any(mf in PHOTON_FILES for mf, _ in split_sections(read_text(path)))


class Evaluation:
    def __init__(self, endf_path: Path, pendf_path: Path):
        self.sections = split_sections(read_text(endf_path))
        self.pendf = split_sections(read_text(pendf_path))
        self._xs: dict[int, Tab | None] = {}

    def parsed(self, mf: int, mt: int, parser):
        return parser(io.StringIO(self.sections[mf, mt]))

    def mts(self, mf: int) -> list[int]:
        return sorted(mt for f, mt in self.sections if f == mf)

    def reaction_xs(self, mt: int) -> Tab | None:
        if mt not in self._xs:
            text = self.pendf.get((3, mt))
            self._xs[mt] = Tab.of(parse_mf3(io.StringIO(text))["sigma"]) if text else None
        return self._xs[mt]


def _series_of(mt: int):
    for first, last in LEVEL_SERIES:
        if first < mt <= last:
            return first
    return None


def _continuum_from_mf15(ev: Evaluation, prod: Productions, mt: int, xs_rule, origin: str) -> None:
    """Continuum reactions of MT: its production cross-section times MF15."""
    if (15, mt) not in ev.sections:
        prod.omissions.append(f"{origin}: continuum photons without an MF15 spectrum")
        return
    data = ev.parsed(15, mt, parse_mf15)
    x, y = xs_rule
    for j, sub in enumerate(data["subsections"]):
        tag = f"{origin}+MF15/MT{mt}" + (f" part {j + 1}" if len(data["subsections"]) > 1 else "")
        if sub["LF"] != 1:
            prod.omissions.append(f"{tag}: spectrum law LF={sub['LF']} is not a tabulated distribution")
            continue
        spectra = []
        for incident, g in zip(sub["E"], sub["g"]):
            e, p = spectrum_points(g.x, g.y, g.breakpoints, g.interpolation)
            s = normalised_spectrum(prod, incident, e, p)
            if s is not None:
                spectra.append(s)
        spectra = strictly_ascending(spectra)
        if len(spectra) < 2:
            spectra = widen_single(spectra, x)
        if len(spectra) < 2:
            prod.omissions.append(f"{tag}: fewer than two usable spectra")
            continue
        weight = Tab.of(sub["p"])
        gx, gy = product_rule([RuleTab(x, y), weight])
        if len(gx) >= 2 and np.any(gy > 0):
            prod.continua.append(Continuum(gx, gy, spectra, tag))


def _cascade(ev: Evaluation, prod: Productions, first: int, mts: list[int]) -> None:
    """Lines of the LO=2 sections of one level series."""
    levels = {}
    for mt in mts:
        d = ev.parsed(12, mt, parse_mf12)
        if d["LO"] == 2:
            levels[mt] = d
    by_energy = sorted((d["ES_NS"], mt) for mt, d in levels.items())

    def section_at(energy: float):
        # evaluations quote the same level to a few eV differently: nearest
        # level within LEVEL_MATCH (relative)
        best = min(by_energy, key=lambda item: abs(item[0] - energy), default=None)
        if best is not None and abs(best[0] - energy) <= max(1.0, LEVEL_MATCH * energy):
            return best[1]
        return None

    for mt, start in levels.items():
        origin = f"MF12/MT{mt} (LO=2)"
        sigma = ev.reaction_xs(mt)
        if sigma is None:
            prod.omissions.append(f"{origin}: no MF3/MT{mt} cross-section in the PENDF")
            continue
        population = {start["ES_NS"]: 1.0}
        photons: dict[float, float] = {}
        lost = 0.0
        while population:
            level = max(population)
            weight = population.pop(level)
            if level <= max(1.0, 1e-6 * start["ES_NS"]):
                continue
            sec = section_at(level) if level != start["ES_NS"] else mt
            if sec is None:
                lost += weight
                continue
            d = levels[sec]
            for t in d["transitions"]:
                final = float(t["ES"])
                eg = d["ES_NS"] - final
                gp = float(t.get("GP", 1.0)) if d["LG"] == 2 else 1.0
                photons[eg] = photons.get(eg, 0.0) + weight * float(t["TP"]) * gp
                key = next((k for k in population if abs(k - final) <= max(1.0, LEVEL_MATCH * final)), final)
                population[key] = population.get(key, 0.0) + weight * float(t["TP"])
        if lost > 1e-6:
            prod.notes.append(f"{origin}: cascade stops at a level without decay data "
                              f"(fraction {lost:.3g} of reactions)")
        for eg, count in sorted(photons.items()):
            if count > 0:
                x, y = product_rule([sigma, Tab.constant(sigma.x[0], sigma.x[-1], count)])
                prod.add_line(eg, x, y, origin)


def _mf12_multiplicities(ev: Evaluation, prod: Productions, mt: int, d: dict) -> None:
    origin = f"MF12/MT{mt}"
    sigma = ev.reaction_xs(mt)
    if sigma is None:
        prod.omissions.append(f"{origin}: photon yields without an MF3/MT{mt} cross-section in the PENDF")
        return
    continuum_yields = []
    for k in d["multiplicities"]:
        y = Tab.of(k["y"])
        if k["Eg"] > 0:
            if k["LP"] == 2:
                prod.primary_lines += 1
            x, v = product_rule([y, sigma])
            prod.add_line(k["Eg"], x, v, origin)
        elif k["LF"] == 1:
            continuum_yields.append(y)
        else:
            prod.omissions.append(f"{origin}: photon of energy 0 with LF={k['LF']}")
    if continuum_yields:
        total = _sum_tabs(continuum_yields)
        rule = product_rule([total, sigma])
        if len(rule[0]) >= 2:
            _continuum_from_mf15(ev, prod, mt, rule, origin)


def _sum_tabs(tabs: list[Tab]) -> Tab:
    if len(tabs) == 1:
        return tabs[0]
    grid = np.unique(np.concatenate([t.x for t in tabs]))
    total = sum(t(grid, True) for t in tabs)
    total[-1] = sum(t(grid[-1:], False)[0] for t in tabs)
    return Tab(grid, total)


def _mf13(ev: Evaluation, prod: Productions, mt: int) -> None:
    origin = f"MF13/MT{mt}"
    d = ev.parsed(13, mt, parse_mf13)
    continuum = []
    for k in d["photons"]:
        sigma = Tab.of(k["sigma"])
        if k["EG"] > 0:
            if k["LP"] == 2:
                prod.primary_lines += 1
            x, y = product_rule([sigma])
            prod.add_line(k["EG"], x, y, origin)
        elif k["LF"] == 1:
            continuum.append(sigma)
        else:
            prod.omissions.append(f"{origin}: photon of energy 0 with LF={k['LF']}")
    if continuum:
        rule = product_rule([_sum_tabs(continuum)])
        if len(rule[0]) >= 2:
            _continuum_from_mf15(ev, prod, mt, rule, origin)


def _mf6(ev: Evaluation, prod: Productions, mt: int) -> None:
    origin = f"MF6/MT{mt}"
    d = ev.parsed(6, mt, parse_mf6)
    photons = [p for p in d["products"] if p["ZAP"] == 0]
    if not photons:
        return
    sigma = ev.reaction_xs(mt)
    if sigma is None:
        prod.omissions.append(f"{origin}: photon yields without an MF3/MT{mt} cross-section in the PENDF")
        return
    for p in photons:
        if p["LAW"] == 1:
            _mf6_law1(prod, origin, sigma, Tab.of(p["y_i"]), p["distribution"])
        elif p["LAW"] == 2 and mt == 102:
            _mf6_capture_two_body(ev, prod, origin, sigma, Tab.of(p["y_i"]), p, d["AWR"])
        else:
            prod.omissions.append(f"{origin}: photon distribution LAW={p['LAW']} (not LAW=1, "
                                  f"nor LAW=2 capture)")


def _mf6_capture_two_body(ev: Evaluation, prod: Productions, origin: str, sigma: Tab, yld: Tab,
                          product: dict, awr: float) -> None:
    """The capture photon of a two-body law, as bands of fixed photon energy."""
    q_ev = float(parse_mf3(io.StringIO(ev.pendf[3, 102]))["QI"])
    dist = product["distribution"]
    grid = np.asarray(dist["E"], dtype=float)
    first_mu = np.array([float(sub["A_l"][0]) if sub["LANG"] == 0 and len(sub["A_l"]) else 0.0
                         for sub in dist["distribution"]])

    def energy_of(e):
        return gamma_two_body.mean_photon_energy(e, awr, q_ev, np.interp(e, grid, first_mu))

    lo, hi = max(float(sigma.x[0]), float(yld.x[0])), min(float(sigma.x[-1]), float(yld.x[-1]))
    slow = float(energy_of(np.array([lo]))[0])
    if product["AWP"] > 0 and abs(slow - product["AWP"]) > 1e-4 * product["AWP"]:
        prod.notes.append(f"{origin}: two-body photon energy {slow:.6g} eV from the kinematics, "
                          f"{product['AWP']:.6g} eV in the evaluation")
    parts = gamma_two_body.bands(lo, hi, energy_of)
    for start, end, energy in parts:
        x, y = product_rule([sigma, yld, Tab.constant(start, end, 1.0)])
        prod.add_line(energy, x, y, origin + " (LAW=2)")
    prod.notes.append(f"{origin}: two-body capture photon {slow / 1e6:.5g} MeV for slow neutrons, "
                      f"{parts[0][1]:.3g} eV and below; above, {len(parts) - 1} bands of fixed energy "
                      f"up to {parts[-1][2] / 1e6:.4g} MeV (within {gamma_two_body.BAND_SHIFT:.0%})")


def _mf6_law1(prod: Productions, origin: str, sigma: Tab, yld: Tab, dist: dict) -> None:
    lep = 1 if dist["LEP"] == 1 else 2
    tables = [(np.asarray(sub["E'"], dtype=float), np.asarray(sub["b"][:, 0], dtype=float),
               int(sub["ND"]), lep) for sub in dist["distribution"]]
    tabular_photons(prod, origin, [sigma, yld], np.asarray(dist["E"], dtype=float),
                    dist["E_int"].breakpoints, dist["E_int"].interpolation, tables)


def read_endf(endf_path: Path, pendf_path: Path) -> Productions:
    ev = Evaluation(endf_path, pendf_path)
    prod = Productions()
    mf12 = ev.mts(12)
    cascades: dict[int, list[int]] = {}
    for mt in mf12:
        d = ev.parsed(12, mt, parse_mf12)
        if d["LO"] == 1:
            _mf12_multiplicities(ev, prod, mt, d)
        elif d["LO"] == 2:
            first = _series_of(mt)
            cascades.setdefault(first if first is not None else -mt, []).append(mt)
        else:
            prod.omissions.append(f"MF12/MT{mt}: LO={d['LO']} not understood")
    for first, mts in sorted(cascades.items()):
        _cascade(ev, prod, first, mts)
    for mt in ev.mts(13):
        _mf13(ev, prod, mt)
    for mt in ev.mts(6):
        _mf6(ev, prod, mt)
    return prod
