"""Photon production from an HDF5 incident-neutron library file (format 3.0).

Photon products sit under reactions/reaction_XXX/product_N with particle
"photon": a yield (polynomial or tabulated) per reaction, times the reaction's
cross-section at the file's one temperature, and an energy distribution that
is either one discrete line or a tabulated continuum (whose first entries may
be discrete lines).
"""
from __future__ import annotations

from pathlib import Path

import h5py
import numpy as np

from gamma_sources import Productions, Tab, product_rule, tabular_photons


def _tab1(dataset) -> Tab:
    data = dataset[()]
    bps = dataset.attrs.get("breakpoints", [data.shape[1]])
    laws = dataset.attrs.get("interpolation", [2])
    return Tab(data[0], data[1], bps, laws)


def _yield(dataset, lo: float, hi: float, knots: np.ndarray) -> Tab:
    kind = dataset.attrs["type"].decode()
    if kind == "Tabulated1D":
        return _tab1(dataset)
    coeffs = np.asarray(dataset[()], dtype=float)
    if len(coeffs) == 1:
        return Tab.constant(lo, hi, float(coeffs[0]))
    return Tab(knots, np.polynomial.polynomial.polyval(knots, coeffs))


def _tabular(prod: Productions, origin: str, factors: list, energy_group) -> None:
    incident = np.asarray(energy_group["energy"][()], dtype=float)
    interp = energy_group["energy"].attrs.get("interpolation", np.array([[len(incident)], [2]]))
    bps, laws = interp[0], interp[1]
    dist = energy_group["distribution"]
    data = dist[()]
    offsets = list(dist.attrs["offsets"]) + [data.shape[1]]
    kinds = dist.attrs["interpolation"]
    discrete = dist.attrs.get("n_discrete_lines", np.zeros(len(incident), dtype=int))
    tables = []
    for i in range(len(incident)):
        a, b = offsets[i], offsets[i + 1]
        tables.append((data[0, a:b], data[1, a:b], int(discrete[i]), 1 if int(kinds[i]) == 1 else 2))
    tabular_photons(prod, origin, factors, incident, bps, laws, tables)


def read_h5(path: Path) -> Productions:
    prod = Productions()
    with h5py.File(path, "r") as f:
        nuc = f[next(iter(f))]
        temperature = next(iter(nuc["kTs"]))
        grid = np.asarray(nuc["energy"][temperature][()], dtype=float)
        for rname in sorted(nuc["reactions"]):
            reaction = nuc["reactions"][rname]
            mt = int(reaction.attrs["mt"])
            photons = [reaction[p] for p in sorted(reaction, key=lambda s: (len(s), s))
                       if p.startswith("product_") and reaction[p].attrs["particle"] == b"photon"]
            if not photons:
                continue
            origin = f"MT{mt}"
            if temperature not in reaction or "xs" not in reaction[temperature]:
                prod.omissions.append(f"{origin}: photon yields without a reaction cross-section")
                continue
            xs = reaction[temperature]["xs"]
            start = int(xs.attrs.get("threshold_idx", 0))
            values = np.asarray(xs[()], dtype=float)
            sigma = Tab(grid[start:start + len(values)], values)
            for p in photons:
                if int(p.attrs.get("n_distribution", 1)) != 1:
                    prod.omissions.append(f"{origin}: photon product with several distributions")
                    continue
                yld = _yield(p["yield"], sigma.x[0], sigma.x[-1], sigma.x)
                energy = p["distribution_0"]["energy"]
                kind = energy.attrs["type"].decode()
                if kind == "discrete_photon":
                    if int(energy.attrs.get("primary_flag", 0)):
                        prod.primary_lines += 1
                    x, y = product_rule([sigma, yld])
                    prod.add_line(float(energy.attrs["energy"]), x, y, origin)
                elif kind == "continuous":
                    _tabular(prod, origin, [sigma, yld], energy)
                else:
                    prod.omissions.append(f"{origin}: photon energy distribution of type {kind}")
    return prod
