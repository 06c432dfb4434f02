"""Photon cross-sections per element without coherent scattering (barns/atom).

From the ENDF/B-VIII.0 photo-atomic sublibrary (EPICS2017) as tabulated in
photon/endfb-viii.0/Z###_Sym.txt.xz: value = incoherent + photoelectric +
pair production in the nuclear field + pair production in the electron field.
Grids run from 1 eV to 1e11 eV; absorption edges stay as pairs of equal
energies (value below, value above).  Points are dropped where the module's
interpolation rule reproduces every original point within 0.1 %.
"""
from __future__ import annotations

import re
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

from manifest import read_text
from report import Section
from table_writer import encode_table_set
from thinning import merge_plain_repeats, remove_triple_energies, thin_grid

ELEMENT_COUNT = 100
FIRST_EV = 1.0
LAST_EV = 1e11
REL_TOL = 1e-3
THIN_TOL = 0.99 * REL_TOL  # headroom for rounding differences of log/exp
_FILE = re.compile(r"Z(\d{3})_([A-Z][a-z]?)\.txt\.xz$")


def element_files(nuclear_data: Path) -> list[tuple[int, str, Path]]:
    found = []
    for path in sorted((nuclear_data / "photon" / "endfb-viii.0").glob("Z*_*.txt.xz")):
        match = _FILE.search(path.name)
        if match:
            found.append((int(match.group(1)), match.group(2), path))
    return sorted(found)


def read_evaluation(path: Path) -> tuple[np.ndarray, np.ndarray]:
    """(energies eV, coherent-free total barns) on the evaluation's own grid,
    clipped to [1, 1e11] eV."""
    rows = [line.split() for line in read_text(path).splitlines()
            if line.strip() and not line.startswith("#")]
    data = np.array(rows, dtype=float)
    energies = data[:, 0]
    total = data[:, 2] + data[:, 3] + data[:, 4] + data[:, 5]
    inside = (energies >= FIRST_EV) & (energies <= LAST_EV)
    energies, total = energies[inside], total[inside]
    if energies[0] != FIRST_EV or energies[-1] != LAST_EV:
        raise ValueError(f"{path.name}: grid {energies[0]}..{energies[-1]} eV, "
                         f"expected exactly {FIRST_EV}..{LAST_EV}")
    return energies, total


def _element_table(item: tuple[int, str, Path]):
    z, symbol, path = item
    energies, total = read_evaluation(path)
    energies, (total,) = merge_plain_repeats(energies, [total])
    energies, (total,) = remove_triple_energies(energies, [total])
    if energies[-1] == energies[-2]:  # never end with a step
        energies, total = np.delete(energies, -2), np.delete(total, -2)
    keep = thin_grid(energies, [total], THIN_TOL, 0.0)
    return z, symbol, len(energies), energies[keep].tolist(), total[keep].tolist()


def build(nuclear_data: Path, section: Section) -> dict[str, bytes]:
    files = element_files(nuclear_data)
    if [z for z, _, _ in files] != list(range(1, ELEMENT_COUNT + 1)):
        raise ValueError("photon evaluations must cover Z = 1..100 exactly")
    with ProcessPoolExecutor() as pool:
        results = list(pool.map(_element_table, files))
    counts = []
    for z, symbol, original, energies, values in results:
        counts.append(len(energies))
        section.line(f"{symbol:2s} (Z={z:3d}): {original} -> {len(energies)} points")
    section.line(f"photon_xs.bin: {len(results)} elements, {min(counts)} to {max(counts)} points, "
                 f"1 to 1e11 eV, reproduces the evaluation within {REL_TOL:.1%}")
    tables = [(symbol, energies, values) for _, symbol, _, energies, values in results]
    return {"photon_xs.bin": encode_table_set(tables)}
