"""Small readers for the ENDF-6 sections the generator needs.

Only what the removal tables use: pointwise MF3 sections of a PENDF file and
the elastic angular distribution MF4/MT2 of an evaluation.  Older files
(ENDF-5 and before) are read as well: their MF4 may carry a transformation
matrix, which is skipped, and their numbers may have a blank before the
exponent ("9.02320+ 4").
"""
from __future__ import annotations

import math
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from manifest import read_text


def endf_float(text: str) -> float:
    """One 11-character ENDF number: "1.234567+5", "-1.04735-10", "9.02320+ 4", " 2"."""
    s = text.replace(" ", "")
    if not s:
        return 0.0
    try:
        return float(s)
    except ValueError:
        pass
    for i in range(len(s) - 1, 0, -1):
        if s[i] in "+-" and s[i - 1] not in "eE":
            return float(s[:i] + "e" + s[i:])
    raise ValueError(f"not an ENDF number: {text!r}")


def _endf_int(text: str) -> int:
    s = text.strip()
    return int(s) if s else 0


def sections(path: Path, wanted: set[tuple[int, int]]) -> dict[tuple[int, int], list[str]]:
    """The lines (columns 1-66) of each wanted (MF, MT) section of a file."""
    found: dict[tuple[int, int], list[str]] = {}
    for line in read_text(path).splitlines():
        if len(line) < 75:
            continue
        try:
            key = (int(line[70:72]), int(line[72:75]))
        except ValueError:
            continue
        if key in wanted:
            found.setdefault(key, []).append(line[:66])
    return found


class RecordReader:
    """Reads CONT, LIST, TAB1 and TAB2 records from the lines of one section."""

    def __init__(self, lines: list[str]) -> None:
        self.lines = lines
        self.pos = 0

    def cont(self) -> tuple[float, float, int, int, int, int]:
        line = self.lines[self.pos].ljust(66)
        self.pos += 1
        return (endf_float(line[0:11]), endf_float(line[11:22]), _endf_int(line[22:33]),
                _endf_int(line[33:44]), _endf_int(line[44:55]), _endf_int(line[55:66]))

    def numbers(self, count: int) -> list[float]:
        out: list[float] = []
        while len(out) < count:
            line = self.lines[self.pos].ljust(66)
            self.pos += 1
            for k in range(6):
                if len(out) == count:
                    break
                out.append(endf_float(line[11 * k:11 * k + 11]))
        return out

    def skip_numbers(self, count: int) -> None:
        self.pos += math.ceil(count / 6)

    def interpolation(self, regions: int) -> list[tuple[int, int]]:
        raw = self.numbers(2 * regions)
        return [(int(raw[2 * i]), int(raw[2 * i + 1])) for i in range(regions)]

    def tab1(self) -> tuple[tuple, np.ndarray, np.ndarray]:
        head = self.cont()
        self.interpolation(head[4])
        pairs = np.array(self.numbers(2 * head[5]), dtype=float)
        return head, pairs[0::2].copy(), pairs[1::2].copy()

    def tab2(self) -> tuple:
        head = self.cont()
        self.interpolation(head[4])
        return head


def pendf_cross_section(path: Path, mts: tuple[int, ...]) -> dict[int, tuple[np.ndarray, np.ndarray]]:
    """Pointwise MF3 cross-sections (energies eV, barns) of the given MT numbers."""
    found = sections(path, {(3, mt) for mt in mts})
    out = {}
    for (_, mt), lines in found.items():
        reader = RecordReader(lines)
        reader.cont()  # HEAD: ZA, AWR
        _, energies, values = reader.tab1()
        out[mt] = (energies, values)
    return out


@dataclass
class AngularDistribution:
    """Elastic angular distributions at a list of incident energies.

    Each entry is ("legendre", coefficients a1..aNL) or ("table", mu, f, law)
    with law 1 (histogram) or 2 (linear)."""
    awr: float
    center_of_mass: bool
    isotropic: bool = False
    energies: list[float] = field(default_factory=list)
    shapes: list[tuple] = field(default_factory=list)


def elastic_angular_distribution(path: Path) -> AngularDistribution | None:
    """MF4/MT2 of an ENDF file, or None when the file has none."""
    lines = sections(path, {(4, 2)}).get((4, 2))
    if not lines:
        return None
    reader = RecordReader(lines)
    _, awr, lvt, ltt, _, _ = reader.cont()
    _, _, li, lct, nk, _ = reader.cont()
    if lvt == 1 or nk > 0:
        reader.skip_numbers(nk)  # transformation matrix of older formats
    dist = AngularDistribution(awr=awr, center_of_mass=(lct == 2))
    if li == 1 or ltt == 0:
        dist.isotropic = True
        return dist
    if ltt in (1, 3):
        count = reader.tab2()[5]
        for _ in range(count):
            _, energy, _, _, nl, _ = reader.cont()
            dist.energies.append(energy)
            dist.shapes.append(("legendre", np.array(reader.numbers(nl), dtype=float)))
    if ltt in (2, 3):
        count = reader.tab2()[5]
        for _ in range(count):
            head = reader.cont()
            law = reader.interpolation(head[4])
            pairs = np.array(reader.numbers(2 * head[5]), dtype=float)
            dist.energies.append(head[1])
            dist.shapes.append(("table", pairs[0::2].copy(), pairs[1::2].copy(),
                                law[-1][1] if law else 2))
    return dist
