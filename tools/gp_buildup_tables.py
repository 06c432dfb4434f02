"""Geometric-progression (G-P) exposure build-up coefficients, ANSI/ANS-6.4.3-1991.

Reads buildup/gp_exposure_ans643.csv beside the evaluated data (columns
material, energy in MeV, b, c, a, Xk, d) and writes data/gp_buildup.bin: per
material its energies in eV (converted in decimal arithmetic, so 0.015 MeV is
exactly 15000 eV), the five coefficients at each energy, and their Akima
(1970) slopes in ln E.  The module evaluates each coefficient as the cubic
Hermite polynomial in ln E through the two bracketing energies with these
slopes, which is Akima interpolation of the coefficients in ln E.
"""
from __future__ import annotations

import csv
import math
from decimal import Decimal
from pathlib import Path

from report import Section
from table_writer import encode_gp_set

COLUMNS = ("b", "c", "a", "xk", "d")
MATERIAL_COUNT = 26
FIRST_EV = 15000.0
LAST_EV = 15000000.0
# K-shell binding energies (eV, X-ray Data Booklet): each lies inside the close pair of
# energies around which the file's coefficients jump.
K_EDGES_EV = {"molybdenum": 19999.5, "tin": 29200.1, "lanthanum": 38924.6, "gadolinium": 50239.1,
              "tungsten": 69525.0, "lead": 88004.5, "uranium": 115606.0}
EDGE_JUMP = 1.5  # b rises at least this much across a K edge
UNLISTED_JUMP = 1.9  # and by no more than this between any other two energies
# Independent spot values the file must hold (iron at 1 MeV, lead at 88 and 89 keV).
TELLING = {("iron", 1000000.0): (1.841, 1.25, -0.048, 19.49, 0.014),
           ("lead", 88000.0): (1.067, 0.382, 0.22, 14.14, -0.1048),
           ("lead", 89000.0): (2.368, 1.58, 0.075, 12.44, -0.0635)}


def csv_path(nuclear_data: Path) -> Path:
    return nuclear_data.parent / "buildup" / "gp_exposure_ans643.csv"


def read_gp_file(path: Path) -> dict[str, tuple[list[float], list[tuple[float, ...]]]]:
    """material -> (energies in eV, [(b, c, a, xk, d)] per energy), in file order."""
    lines = [line for line in path.read_text(encoding="utf-8").splitlines()
             if line.strip() and not line.startswith("#")]
    reader = csv.DictReader(lines)
    if tuple(reader.fieldnames or ()) != ("material", "energy_mev", *COLUMNS):
        raise ValueError(f"{path.name}: unexpected columns {reader.fieldnames}")
    out: dict[str, tuple[list[float], list[tuple[float, ...]]]] = {}
    for row in reader:
        energies, rows = out.setdefault(row["material"], ([], []))
        energies.append(float(Decimal(row["energy_mev"]) * Decimal(1000000)))
        rows.append(tuple(float(row[c]) for c in COLUMNS))
    return out


def akima_slopes(x: list[float], y: list[float], gap: int | None = None) -> list[float]:
    """dy/dx at every node by Akima's rule: each node's slope is the mean of its two
    neighbouring secants weighted by how much the secants beyond them change (the plain
    mean where neither changes), with two secants extrapolated beyond each end
    (m[-1] = 2 m[0] - m[1], m[-2] = 2 m[-1] - m[0]).  The extrapolation takes no trend
    from the secant of the interval `gap` (a K edge): an end whose second secant is that
    one continues its first secant unchanged."""
    n = len(x)
    if n < 3:
        raise ValueError("Akima slopes need at least 3 points")
    m = [(y[i + 1] - y[i]) / (x[i + 1] - x[i]) for i in range(n - 1)]
    if gap in (0, n - 2):
        raise ValueError("a K edge in the first or last interval leaves no secant to extrapolate")
    first_trend = 0.0 if gap == 1 else m[0] - m[1]
    last_trend = 0.0 if gap == n - 3 else m[-1] - m[-2]
    before_1 = m[0] + first_trend
    before_2 = before_1 + first_trend
    after_1 = m[-1] + last_trend
    after_2 = after_1 + last_trend
    s = [before_2, before_1, *m, after_1, after_2]  # node i sits between s[i + 1] and s[i + 2]
    slopes = []
    for i in range(n):
        left, right = s[i + 1], s[i + 2]
        w_left = abs(s[i + 3] - right)
        w_right = abs(left - s[i])
        if w_left + w_right == 0:
            slopes.append((left + right) / 2)
        else:
            slopes.append((w_left * left + w_right * right) / (w_left + w_right))
    return slopes


def edge_interval(name: str, energies: list[float], rows: list[tuple[float, ...]]) -> int | None:
    """Index of the interval holding the material's K edge, checked against the jump of b."""
    jumps = [i for i in range(len(energies) - 1) if rows[i + 1][0] > UNLISTED_JUMP * rows[i][0]]
    edge = K_EDGES_EV.get(name)
    if edge is None:
        if jumps:
            raise ValueError(f"{name}: b jumps at {energies[jumps[0]]} eV but no K edge is listed")
        return None
    inside = [i for i in range(len(energies) - 1) if energies[i] < edge <= energies[i + 1]]
    if len(inside) != 1 or not rows[inside[0] + 1][0] > EDGE_JUMP * rows[inside[0]][0]:
        raise ValueError(f"{name}: no jump of b around its K edge at {edge} eV")
    if any(i != inside[0] for i in jumps):
        raise ValueError(f"{name}: b jumps away from its K edge")
    return inside[0]


def material_record(name: str, energies: list[float], rows: list[tuple[float, ...]]):
    if not all(b > a for a, b in zip(energies, energies[1:])):
        raise ValueError(f"{name}: energies must rise strictly")
    if energies[0] != FIRST_EV or energies[-1] != LAST_EV:
        raise ValueError(f"{name}: grid {energies[0]}..{energies[-1]} eV, expected {FIRST_EV}..{LAST_EV}")
    for e, row in zip(energies, rows):
        b, c, a, xk, d = row
        if not (b >= 1 and c > 0 and xk > 0):
            raise ValueError(f"{name} at {e} eV: b >= 1, c > 0 and Xk > 0 expected, got {row}")
    gap = edge_interval(name, energies, rows)
    ln_e = [math.log(e) for e in energies]
    columns = list(zip(*rows))
    slope_columns = [akima_slopes(ln_e, list(col), gap) for col in columns]
    coefficients = [v for row in rows for v in row]
    slopes = [v for row in zip(*slope_columns) for v in row]
    return name, energies, coefficients, slopes, K_EDGES_EV.get(name, 0.0)


def build(nuclear_data: Path, section: Section) -> dict[str, bytes]:
    path = csv_path(nuclear_data)
    if not path.exists():
        raise FileNotFoundError(f"no G-P coefficient file at {path}")
    tables = read_gp_file(path)
    if len(tables) != MATERIAL_COUNT:
        raise ValueError(f"{path.name}: {len(tables)} materials, expected {MATERIAL_COUNT}")
    for (material, energy), expected in TELLING.items():
        energies, rows = tables[material]
        if rows[energies.index(energy)] != expected:
            raise ValueError(f"{path.name}: {material} at {energy} eV reads {rows[energies.index(energy)]}")
    records = [material_record(name, energies, rows) for name, (energies, rows) in tables.items()]
    for name, energies, _, _, edge in sorted(records):
        section.line(f"{name}: {len(energies)} energies"
                     + (f", K edge at {edge:g} eV between {max(e for e in energies if e < edge):g} and "
                        f"{min(e for e in energies if e >= edge):g} eV" if edge else ""))
    counts = [len(r[1]) for r in records]
    section.line(f"gp_buildup.bin: ANSI/ANS-6.4.3-1991 G-P exposure coefficients b, c, a, Xk, d and "
                 f"their Akima slopes in ln E, K edges of {len(K_EDGES_EV)} elements, {len(records)} materials, "
                 f"{min(counts)} to {max(counts)} energies, {FIRST_EV:.0f} to {LAST_EV:.0f} eV")
    return {"gp_buildup.bin": encode_gp_set(records)}
